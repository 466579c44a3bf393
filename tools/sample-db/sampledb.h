#pragma once
// A sample database: the three directory tables with hall "99" and a small demonstration
// installation of three halls and two controllers on COM port 3.

#include <QString>

namespace sample {

// Creates the tables in dir (made when missing); refuses a directory that already holds any of
// them (db::DbError).
void createSampleDatabase(const QString &dir, int comPort = 3);

} // namespace sample
