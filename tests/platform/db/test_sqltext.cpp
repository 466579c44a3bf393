#include "platform/db/sqltext.h"

#include <gtest/gtest.h>

using db::sqltext::Kind;
using db::sqltext::classify;
using db::sqltext::keepJoinOrder;

TEST(SqlText, StatementsAreSortedByKind)
{
    struct Case { const char *sql; Kind kind; };
    const Case cases[] = {
        {"SELECT * FROM SP_COUNT", Kind::Select},
        {"  select distinct NUM_PORT from SP_COUNT", Kind::Select},
        {"-- note\nSELECT 1", Kind::Select},
        {"WITH a AS (SELECT 1) SELECT * FROM a", Kind::Select},
        {"DELETE FROM 'Report.dbf' ", Kind::Modify},
        {"UPDATE 'Sp_door.dbf' SET BLOCK_TIME= 0 WHERE BLOCK_TIME IS NULL", Kind::Modify},
        {"insert into Report values('a', 1)", Kind::Modify},
        {"ALTER TABLE 'Sp_door.dbf' add BLOCK_TIME numeric(3), add BLOCK_BEEP numeric(1)", Kind::AddFields},
        {"", Kind::Empty},
        {" ; ; ", Kind::Empty},
        {"/* only a comment */", Kind::Empty},
        {"CREATE TABLE x(a)", Kind::Refused},
        {"DROP TABLE SP_COUNT", Kind::Refused},
        {"PRAGMA table_info(SP_COUNT)", Kind::Refused},
        {"ATTACH 'x.db' AS x", Kind::Refused},
        {"VACUUM", Kind::Refused},
        {"BEGIN", Kind::Refused},
        {"ALTER TABLE SP_COUNT RENAME TO X", Kind::Refused},
        {"ALTER TABLE SP_COUNT DROP COLUMN LOCK", Kind::Refused},
        {"ALTER TABLE SP_COUNT add X blob", Kind::Refused},
        {"ALTER TABLE SP_COUNT add X numeric(3) junk", Kind::Refused},
        {"ALTER TABLE SP_COUNT add TOOLONGNAME1 numeric(3)", Kind::Refused},
        {"ALTER TABLE SP_COUNT add X numeric(30)", Kind::Refused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        const auto st = classify(QString::fromUtf8(c.sql));
        EXPECT_EQ(st.kind, c.kind);
        if (c.kind == Kind::Refused) {
            EXPECT_FALSE(st.reason.isEmpty());
        }
    }
}

TEST(SqlText, AddFieldsReadsNamesTypesAndSizes)
{
    const auto st = classify(
        "ALTER TABLE 'Sp_door.dbf' add BLOCK_TIME numeric(3), add BLOCK_BEEP numeric(1);");
    ASSERT_EQ(st.kind, Kind::AddFields);
    EXPECT_EQ(st.table, "Sp_door.dbf");
    ASSERT_EQ(st.fields.size(), 2u);
    EXPECT_EQ(st.fields[0], (db::FieldDef{"BLOCK_TIME", 'N', 3, 0}));
    EXPECT_EQ(st.fields[1], (db::FieldDef{"BLOCK_BEEP", 'N', 1, 0}));

    const auto other = classify("alter table Sp_Area ADD COLUMN note char(20), add amt numeric(8,2), "
                                "add ok logical, add day date");
    ASSERT_EQ(other.kind, Kind::AddFields);
    EXPECT_EQ(other.table, "Sp_Area");
    ASSERT_EQ(other.fields.size(), 4u);
    EXPECT_EQ(other.fields[0], (db::FieldDef{"NOTE", 'C', 20, 0}));
    EXPECT_EQ(other.fields[1], (db::FieldDef{"AMT", 'N', 8, 2}));
    EXPECT_EQ(other.fields[2], (db::FieldDef{"OK", 'L', 1, 0}));
    EXPECT_EQ(other.fields[3], (db::FieldDef{"DAY", 'D', 8, 0}));
}

TEST(SqlText, FromListsKeepTheirOrder)
{
    struct Case { const char *in; const char *out; };
    const Case cases[] = {
        {"SELECT * FROM SP_DOOR, SP_COUNT WHERE SP_DOOR.NUM_COUNT = SP_COUNT.NUM_COUNT",
         "SELECT * FROM SP_DOOR CROSS JOIN  SP_COUNT WHERE SP_DOOR.NUM_COUNT = SP_COUNT.NUM_COUNT"},
        // commas of the select list, of IN lists and inside texts stay
        {"SELECT DISTINCT A.X, A.Y FROM A,B WHERE X IN ( '01' , '02' ) AND Y = ',' ORDER BY X, Y",
         "SELECT DISTINCT A.X, A.Y FROM A CROSS JOIN B WHERE X IN ( '01' , '02' ) AND Y = ',' ORDER BY X, Y"},
        {"SELECT * FROM SP_COUNT", "SELECT * FROM SP_COUNT"},
        {"SELECT * FROM 'a.dbf', 'b.dbf'", "SELECT * FROM 'a.dbf' CROSS JOIN  'b.dbf'"},
        {"SELECT (SELECT 1 FROM A, B), 2 FROM C", "SELECT (SELECT 1 FROM A CROSS JOIN  B), 2 FROM C"},
        {"SELECT SUM(X), MAX(Y) FROM T", "SELECT SUM(X), MAX(Y) FROM T"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(keepJoinOrder(QString::fromUtf8(c.in)), QString::fromUtf8(c.out));
    }
}
