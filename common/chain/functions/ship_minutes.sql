-- A minute table of the calling site in one call: the lease (site_lease), the day's offsets where
-- it has none, the minutes that changed into the inbox (one waiting there is replaced, as its
-- row is later), the table's mark, and its day no longer named damaged when clear_damaged.
-- Returns site_lease's answer; anything but 'ok' keeps nothing.
-- after: functions/site_lease
CREATE OR REPLACE FUNCTION ovimetra.ship_minutes(
    token text, seconds integer, newest timestamptz, for_day date, records integer, file_state text,
    halls text[], minutes timestamptz[], lows integer[], highs integer[], lasts integer[], capacities integer[],
    near_fulls integer[], local_times timestamp[], utc_offsets smallint[],
    offset_since timestamptz[], offset_minutes smallint[], zone text, clear_damaged boolean)
RETURNS text
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    l record;
    n integer := coalesce(cardinality(halls), 0);
BEGIN
    IF for_day IS NULL OR records IS NULL OR records < 0 OR file_state IS NULL THEN
        RAISE EXCEPTION 'a minute table''s day, records and state';
    END IF;
    IF n > 0 AND (cardinality(minutes), cardinality(lows), cardinality(highs), cardinality(lasts), cardinality(capacities),
                  cardinality(near_fulls), cardinality(local_times), cardinality(utc_offsets))
                 IS DISTINCT FROM (n, n, n, n, n, n, n, n) THEN
        RAISE EXCEPTION 'the columns of a batch of % minutes are not as long', n;
    END IF;
    IF coalesce(cardinality(offset_since), 0) <> coalesce(cardinality(offset_minutes), 0) THEN
        RAISE EXCEPTION 'the offsets of a minute table are not as long';
    END IF;
    SELECT * INTO l FROM ovimetra.site_lease(token, seconds, newest);
    IF l.answer <> 'ok' THEN
        RETURN l.answer;
    END IF;
    IF n > 0 THEN
        INSERT INTO ovimetra.inbox_minutes AS i (site, hall, minute, cnt_min, cnt_max, cnt_last, capacity, near_full,
                                                 local_time, utc_offset)
        SELECT l.site, u.* FROM unnest(halls, minutes, lows, highs, lasts, capacities, near_fulls, local_times, utc_offsets) AS u
        ON CONFLICT (site, hall, minute) DO UPDATE SET cnt_min = excluded.cnt_min, cnt_max = excluded.cnt_max,
            cnt_last = excluded.cnt_last, capacity = excluded.capacity, near_full = excluded.near_full,
            local_time = excluded.local_time, utc_offset = excluded.utc_offset, shipped_at = excluded.shipped_at;
    END IF;
    IF cardinality(offset_since) > 0 AND NOT EXISTS (SELECT 1 FROM ovimetra.day_offsets x WHERE x.site = l.site AND x.day = for_day) THEN
        INSERT INTO ovimetra.day_offsets (site, day, since, utc_offset, time_zone)
        SELECT l.site, for_day, o.s, o.m, zone FROM unnest(offset_since, offset_minutes) AS o(s, m) ON CONFLICT DO NOTHING;
    END IF;
    INSERT INTO ovimetra.minute_marks (site, day, records, file_state) VALUES (l.site, for_day, records, file_state)
    ON CONFLICT (site, day) DO UPDATE SET records = excluded.records, file_state = excluded.file_state;
    IF clear_damaged THEN
        DELETE FROM ovimetra.damaged_days WHERE site = l.site AND day = for_day AND kind = 'minutes';
    END IF;
    RETURN 'ok';
END $$;
REVOKE ALL ON FUNCTION ovimetra.ship_minutes(text, integer, timestamptz, date, integer, text, text[], timestamptz[], integer[],
    integer[], integer[], integer[], integer[], timestamp[], smallint[], timestamptz[], smallint[], text, boolean) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION ovimetra.ship_minutes(text, integer, timestamptz, date, integer, text, text[], timestamptz[], integer[],
    integer[], integer[], integer[], integer[], timestamp[], smallint[], timestamptz[], smallint[], text, boolean) TO ovimetra_sites;
