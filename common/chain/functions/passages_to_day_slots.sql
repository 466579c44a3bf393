-- The passages written, taken away or changed: every sum kept in the same statement. The rows are
-- grouped once by day, quarter hour and door and added with their sign into the month sums (a
-- month's local hour is the quarter hour / 4), the day sums and each coarser sum; sums left
-- without a passage are dropped (only the days or months touched are looked at). The planner
-- cannot count a transition table's rows after the join: the statement is told to group them by
-- hashing, not by sorting thousands of rows on eight keys (and not to compile a statement of
-- milliseconds, which the forbidden sort's cost would make it do). The new rows of the sums read by
-- quarter hour are written in their key's order (a sort of the grouped rows only): a day's or a
-- month's quarter hours then lie on a few pages together, not one page each in the hash's order.
CREATE OR REPLACE FUNCTION ovimetra.passages_to_day_slots() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, ovimetra SET enable_sort = off SET jit = off AS $$
BEGIN
    EXECUTE format(
        'WITH s AS ('
        ' SELECT r.site, r.day, (m.m / 15)::smallint AS slot,'
        ' r.controller, r.door, r.direction, r.hall_1, r.hall_2, sum(r.sign * r.count_1) AS c1, sum(r.sign * r.count_2) AS c2,'
        ' sum(r.sign) AS n,'
        ' coalesce(sum(r.sign * r.count_1) FILTER (WHERE m.m %% 15 = 0), 0) AS f1,'
        ' coalesce(sum(r.sign * r.count_2) FILTER (WHERE m.m %% 15 = 0), 0) AS f2'
        ' FROM (%s) r JOIN ovimetra.sites s ON s.site = r.site'
        ' CROSS JOIN LATERAL (SELECT (date_part(''hour'', r.local_time) * 60 + date_part(''minute'', r.local_time))::int AS m) m'
        ' WHERE r.local_time IS NOT NULL GROUP BY 1, 2, 3, 4, 5, 6, 7, 8),'
        ' h AS (INSERT INTO ovimetra.month_hours AS d (site, month, hour, controller, door, direction, hall_1, hall_2,'
        '  count_1, count_2, passages)'
        '  SELECT site, date_trunc(''month'', day)::date, slot / 4, controller, door, direction, hall_1, hall_2,'
        '  sum(c1), sum(c2), sum(n) FROM s GROUP BY 1, 2, 3, 4, 5, 6, 7, 8'
        '  ON CONFLICT (site, month, hour, controller, door, direction, hall_1, hall_2) DO UPDATE'
        '  SET count_1 = d.count_1 + excluded.count_1, count_2 = d.count_2 + excluded.count_2, passages = d.passages + excluded.passages),'
        ' d AS (INSERT INTO ovimetra.day_slots AS d (site, day, slot, controller, door, direction, hall_1, hall_2,'
        '  count_1, count_2, passages, first_1, first_2)'
        '  SELECT site, day, slot, controller, door, direction, hall_1, hall_2, c1, c2, n, f1, f2 FROM s ORDER BY 1, 2, 3'
        '  ON CONFLICT (site, day, slot, controller, door, direction, hall_1, hall_2) DO UPDATE'
        '  SET count_1 = d.count_1 + excluded.count_1, count_2 = d.count_2 + excluded.count_2,'
        '  passages = d.passages + excluded.passages, first_1 = d.first_1 + excluded.first_1, first_2 = d.first_2 + excluded.first_2),'
        ' t AS (INSERT INTO ovimetra.day_totals AS d (site, day, controller, door, direction, hall_1, hall_2, count_1, count_2, passages)'
        '  SELECT site, day, controller, door, direction, hall_1, hall_2, sum(c1), sum(c2), sum(n) FROM s GROUP BY 1, 2, 3, 4, 5, 6, 7'
        '  ON CONFLICT (site, day, controller, door, direction, hall_1, hall_2) DO UPDATE'
        '  SET count_1 = d.count_1 + excluded.count_1, count_2 = d.count_2 + excluded.count_2, passages = d.passages + excluded.passages),'
        ' w AS (INSERT INTO ovimetra.weekday_hours AS d (site, month, weekday, hour, controller, door, direction, hall_1, hall_2,'
        '  count_1, count_2, passages)'
        '  SELECT site, date_trunc(''month'', day)::date, extract(isodow FROM day)::smallint, (slot / 4)::smallint,'
        '  controller, door, direction, hall_1, hall_2, sum(c1), sum(c2), sum(n) FROM s GROUP BY 1, 2, 3, 4, 5, 6, 7, 8, 9'
        '  ON CONFLICT (site, month, weekday, hour, controller, door, direction, hall_1, hall_2) DO UPDATE'
        '  SET count_1 = d.count_1 + excluded.count_1, count_2 = d.count_2 + excluded.count_2, passages = d.passages + excluded.passages),'
        ' v AS (INSERT INTO ovimetra.weekday_quarters AS d (site, month, weekday, slot, controller, door, direction, hall_1, hall_2,'
        '  count_1, count_2, passages, first_1, first_2)'
        '  SELECT site, date_trunc(''month'', day)::date, extract(isodow FROM day)::smallint, slot, controller, door, direction,'
        '  hall_1, hall_2, sum(c1), sum(c2), sum(n), sum(f1), sum(f2) FROM s GROUP BY 1, 2, 3, 4, 5, 6, 7, 8, 9 ORDER BY 1, 2, 3, 4'
        '  ON CONFLICT (site, month, weekday, slot, controller, door, direction, hall_1, hall_2) DO UPDATE'
        '  SET count_1 = d.count_1 + excluded.count_1, count_2 = d.count_2 + excluded.count_2,'
        '  passages = d.passages + excluded.passages, first_1 = d.first_1 + excluded.first_1, first_2 = d.first_2 + excluded.first_2)'
        ' INSERT INTO ovimetra.month_quarters AS d (site, month, slot, controller, door, direction, hall_1, hall_2,'
        '  count_1, count_2, passages, first_1, first_2)'
        ' SELECT site, date_trunc(''month'', day)::date, slot, controller, door, direction, hall_1, hall_2,'
        '  sum(c1), sum(c2), sum(n), sum(f1), sum(f2) FROM s GROUP BY 1, 2, 3, 4, 5, 6, 7, 8 ORDER BY 1, 2, 3'
        ' ON CONFLICT (site, month, slot, controller, door, direction, hall_1, hall_2) DO UPDATE'
        ' SET count_1 = d.count_1 + excluded.count_1, count_2 = d.count_2 + excluded.count_2,'
        ' passages = d.passages + excluded.passages, first_1 = d.first_1 + excluded.first_1, first_2 = d.first_2 + excluded.first_2',
        CASE TG_OP WHEN 'INSERT' THEN 'SELECT 1 AS sign, * FROM new_rows'
                   WHEN 'DELETE' THEN 'SELECT -1 AS sign, * FROM old_rows'
                   ELSE 'SELECT -1 AS sign, * FROM old_rows UNION ALL SELECT 1, * FROM new_rows' END);
    IF TG_OP <> 'INSERT' THEN
        DELETE FROM ovimetra.month_hours d USING (SELECT DISTINCT site, date_trunc('month', day)::date AS month FROM old_rows) o
         WHERE d.site = o.site AND d.month = o.month AND d.passages <= 0;
        DELETE FROM ovimetra.day_slots d USING (SELECT DISTINCT site, day FROM old_rows) o
         WHERE d.site = o.site AND d.day = o.day AND d.passages <= 0;
        DELETE FROM ovimetra.day_totals d USING (SELECT DISTINCT site, day FROM old_rows) o
         WHERE d.site = o.site AND d.day = o.day AND d.passages <= 0;
        DELETE FROM ovimetra.weekday_hours d USING (SELECT DISTINCT site, date_trunc('month', day)::date AS month FROM old_rows) o
         WHERE d.site = o.site AND d.month = o.month AND d.passages <= 0;
        DELETE FROM ovimetra.weekday_quarters d USING (SELECT DISTINCT site, date_trunc('month', day)::date AS month FROM old_rows) o
         WHERE d.site = o.site AND d.month = o.month AND d.passages <= 0;
        DELETE FROM ovimetra.month_quarters d USING (SELECT DISTINCT site, date_trunc('month', day)::date AS month FROM old_rows) o
         WHERE d.site = o.site AND d.month = o.month AND d.passages <= 0;
    END IF;
    RETURN NULL;
END $$;
REVOKE ALL ON FUNCTION ovimetra.passages_to_day_slots() FROM PUBLIC;
