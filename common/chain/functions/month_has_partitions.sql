-- Whether the month of ts gets partitions of its own as of the instant as_of (the database's
-- clock): the months from 2000-01 to the month after next (UTC months). The rows of other months
-- go to the default partitions: a site's clock far off makes no partition.
CREATE OR REPLACE FUNCTION ovimetra.month_has_partitions(ts timestamptz, as_of timestamptz DEFAULT now()) RETURNS boolean
LANGUAGE sql STABLE SET search_path = pg_catalog AS $$
    SELECT date_trunc('month', ts AT TIME ZONE 'UTC') BETWEEN timestamp '2000-01-01'
           AND date_trunc('month', as_of AT TIME ZONE 'UTC') + interval '2 months'
$$;
REVOKE ALL ON FUNCTION ovimetra.month_has_partitions(timestamptz, timestamptz) FROM PUBLIC;
