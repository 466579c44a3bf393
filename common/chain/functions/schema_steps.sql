-- The schema's steps as ovimetra.schema_version keeps them, for the sites, which may not read it:
-- their program's check of the version.
CREATE OR REPLACE FUNCTION ovimetra.schema_steps() RETURNS TABLE (version integer, checksum text, works_from integer)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    SELECT v.version, v.checksum, v.works_from FROM ovimetra.schema_version v ORDER BY v.version
$$;
REVOKE ALL ON FUNCTION ovimetra.schema_steps() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION ovimetra.schema_steps() TO ovimetra_sites, ovimetra_readers;
