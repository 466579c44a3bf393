-- A batch of the calling site's passages in one call: the lease (site_lease), the first offsets
-- of days shipped for the first time, each day table's mark moved from where the site left it
-- (else nothing is kept: SQLSTATE OVMRK, the day in its detail), the rows into the inbox and the
-- rows set aside. Returns site_lease's answer; anything but 'ok' keeps nothing.
-- after: functions/site_lease
CREATE OR REPLACE FUNCTION ovimetra.ship_passages(
    token text, seconds integer, newest timestamptz,
    mark_days date[], marks_before integer[], marks_after integer[],
    controllers text[], doors text[], event_times timestamptz[], counts_1 integer[], counts_2 integer[],
    directions integer[], halls_1 text[], halls_2 text[], days date[], seqs integer[], local_times timestamp[],
    utc_offsets smallint[],
    aside_files text[], aside_records integer[], aside_reasons text[],
    offset_days date[], offset_since timestamptz[], offset_minutes smallint[], zone text)
RETURNS text
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    l record;
    n integer := coalesce(cardinality(controllers), 0);
    moved integer;
    stray date;
BEGIN
    IF coalesce(cardinality(mark_days), 0) = 0 OR cardinality(marks_before) IS DISTINCT FROM cardinality(mark_days)
       OR cardinality(marks_after) IS DISTINCT FROM cardinality(mark_days)
       OR EXISTS (SELECT 1 FROM unnest(mark_days, marks_before, marks_after) m(d, b, a)
                   WHERE d IS NULL OR b IS NULL OR a IS NULL OR b < 0 OR a < b)
       OR (SELECT count(DISTINCT d) FROM unnest(mark_days) d) <> cardinality(mark_days) THEN
        RAISE EXCEPTION 'the marks of a batch: one per day, from 0, never back';
    END IF;
    IF n > 0 AND (cardinality(doors), cardinality(event_times), cardinality(counts_1), cardinality(counts_2),
                  cardinality(directions), cardinality(halls_1), cardinality(halls_2), cardinality(days), cardinality(seqs),
                  cardinality(local_times), cardinality(utc_offsets)) IS DISTINCT FROM (n, n, n, n, n, n, n, n, n, n, n) THEN
        RAISE EXCEPTION 'the columns of a batch of % passages are not as long', n;
    END IF;
    SELECT d INTO stray FROM unnest(days, seqs) r(d, q)
     WHERE d IS NULL OR q IS NULL OR q < 1 OR d <> ALL (mark_days) LIMIT 1;
    IF FOUND THEN
        RAISE EXCEPTION 'a passage of % outside the batch''s days, or without its place', stray;
    END IF;
    IF coalesce(cardinality(aside_files), 0) <> coalesce(cardinality(aside_records), 0)
       OR coalesce(cardinality(aside_files), 0) <> coalesce(cardinality(aside_reasons), 0)
       OR coalesce(cardinality(offset_days), 0) <> coalesce(cardinality(offset_since), 0)
       OR coalesce(cardinality(offset_days), 0) <> coalesce(cardinality(offset_minutes), 0) THEN
        RAISE EXCEPTION 'the rows set aside or the offsets of a batch are not as long';
    END IF;
    SELECT * INTO l FROM ovimetra.site_lease(token, seconds, newest);
    IF l.answer <> 'ok' THEN
        RETURN l.answer;
    END IF;
    -- A day that has its offsets keeps them: the first shipping's.
    IF cardinality(offset_days) > 0 THEN
        INSERT INTO ovimetra.day_offsets (site, day, since, utc_offset, time_zone)
        SELECT l.site, o.d, o.s, o.m, zone FROM unnest(offset_days, offset_since, offset_minutes) AS o(d, s, m)
         WHERE NOT EXISTS (SELECT 1 FROM ovimetra.day_offsets x WHERE x.site = l.site AND x.day = o.d)
        ON CONFLICT DO NOTHING;
    END IF;
    INSERT INTO ovimetra.passage_marks (site, day, rows) SELECT l.site, d, 0 FROM unnest(mark_days) AS d
    ON CONFLICT DO NOTHING;
    UPDATE ovimetra.passage_marks p SET rows = m.a FROM unnest(mark_days, marks_before, marks_after) AS m(d, b, a)
     WHERE p.site = l.site AND p.day = m.d AND p.rows = m.b;
    GET DIAGNOSTICS moved = ROW_COUNT;
    IF moved <> cardinality(mark_days) THEN
        SELECT m.d INTO stray FROM unnest(mark_days, marks_after) AS m(d, a)
          LEFT JOIN ovimetra.passage_marks p ON p.site = l.site AND p.day = m.d
         WHERE p.rows IS DISTINCT FROM m.a LIMIT 1;
        RAISE EXCEPTION 'the mark of a day table is not where the site left it' USING ERRCODE = 'OVMRK', DETAIL = coalesce(stray::text, '');
    END IF;
    IF n > 0 THEN
        INSERT INTO ovimetra.inbox_passages (site, controller, door, event_time, count_1, count_2, direction, hall_1, hall_2,
                                             day, seq, local_time, utc_offset)
        SELECT l.site, r.* FROM unnest(controllers, doors, event_times, counts_1, counts_2, directions, halls_1, halls_2, days,
                                       seqs, local_times, utc_offsets) AS r
        ON CONFLICT DO NOTHING;
    END IF;
    IF cardinality(aside_files) > 0 THEN
        INSERT INTO ovimetra.set_aside (site, file, record, reason)
        SELECT l.site, a.f, a.r, a.w FROM unnest(aside_files, aside_records, aside_reasons) AS a(f, r, w) ON CONFLICT DO NOTHING;
    END IF;
    RETURN 'ok';
END $$;
REVOKE ALL ON FUNCTION ovimetra.ship_passages(text, integer, timestamptz, date[], integer[], integer[], text[], text[],
    timestamptz[], integer[], integer[], integer[], text[], text[], date[], integer[], timestamp[], smallint[], text[], integer[],
    text[], date[], timestamptz[], smallint[], text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION ovimetra.ship_passages(text, integer, timestamptz, date[], integer[], integer[], text[], text[],
    timestamptz[], integer[], integer[], integer[], text[], text[], date[], integer[], timestamp[], smallint[], text[], integer[],
    text[], date[], timestamptz[], smallint[], text) TO ovimetra_sites;
