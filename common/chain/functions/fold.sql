-- One fold: up to max_rows of the inbox's passages and as many minutes moved into their tables
-- in this transaction, the months they need made first; every sum follows in the one statement
-- that writes the passages (their trigger fires once per fold, not once per site's batch).
-- Folds run one at a time (a lock of ovimetra.fold_maker, which no site or reader may touch); a
-- row a site's open transaction holds is passed over (SKIP LOCKED) and moved by a later fold.
-- Returns the rows taken from the inbox (the larger of passages and minutes). The owner's alone (ovimetra-chain fold).
-- after: functions/ensure_month
CREATE OR REPLACE FUNCTION ovimetra.fold(max_rows integer DEFAULT 50000) RETURNS bigint
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    moved_passages bigint;
    moved_minutes bigint;
BEGIN
    LOCK TABLE ovimetra.fold_maker IN EXCLUSIVE MODE;
    PERFORM ovimetra.ensure_month(m.month AT TIME ZONE 'UTC')
       FROM (SELECT DISTINCT date_trunc('month', event_time AT TIME ZONE 'UTC') AS month FROM ovimetra.inbox_passages
             UNION SELECT DISTINCT date_trunc('month', minute AT TIME ZONE 'UTC') FROM ovimetra.inbox_minutes) m;
    WITH taken AS (
        DELETE FROM ovimetra.inbox_passages i
         WHERE i.ctid = ANY (ARRAY(SELECT x.ctid FROM ovimetra.inbox_passages x LIMIT max_rows FOR UPDATE SKIP LOCKED))
        RETURNING i.*),
    written AS (
        INSERT INTO ovimetra.passages (site, controller, door, event_time, count_1, count_2, direction, hall_1, hall_2, day, seq,
                                       local_time, utc_offset)
        SELECT site, controller, door, event_time, count_1, count_2, direction, hall_1, hall_2, day, seq, local_time, utc_offset
          FROM taken
        ON CONFLICT DO NOTHING)
    SELECT count(*) INTO moved_passages FROM taken;
    WITH taken AS (
        DELETE FROM ovimetra.inbox_minutes i
         WHERE i.ctid = ANY (ARRAY(SELECT x.ctid FROM ovimetra.inbox_minutes x LIMIT max_rows FOR UPDATE SKIP LOCKED))
        RETURNING i.*),
    written AS (
        INSERT INTO ovimetra.occupancy AS o (site, hall, minute, cnt_min, cnt_max, cnt_last, capacity, near_full, local_time,
                                             utc_offset)
        SELECT site, hall, minute, cnt_min, cnt_max, cnt_last, capacity, near_full, local_time, utc_offset FROM taken
        ON CONFLICT (site, hall, minute) DO UPDATE SET cnt_min = excluded.cnt_min, cnt_max = excluded.cnt_max,
            cnt_last = excluded.cnt_last, capacity = excluded.capacity, near_full = excluded.near_full,
            local_time = excluded.local_time, utc_offset = excluded.utc_offset
         WHERE (o.cnt_min, o.cnt_max, o.cnt_last, o.capacity, o.near_full, o.local_time, o.utc_offset)
               IS DISTINCT FROM (excluded.cnt_min, excluded.cnt_max, excluded.cnt_last, excluded.capacity, excluded.near_full,
                                 excluded.local_time, excluded.utc_offset))
    SELECT count(*) INTO moved_minutes FROM taken;
    RETURN greatest(moved_passages, moved_minutes);
END $$;
REVOKE ALL ON FUNCTION ovimetra.fold(integer) FROM PUBLIC;
