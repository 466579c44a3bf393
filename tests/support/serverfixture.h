#pragma once
// The real server in a temporary program directory with a database of empty directory tables,
// reached through an alias file of its own. The including test defines OVI_SERVER_BINARY and
// OVI_SERVER_LANGUAGES (and what programfixture.h asks).

#include "common/tables.h"
#include "platform/ini/inifile.h"
#include "support/programfixture.h"

namespace testsupport {

class ServerProgramFixture : public ProgramFixture {
protected:
    void installServer()
    {
        ASSERT_NO_FATAL_FAILURE(installProgram(OVI_SERVER_BINARY, "ServerOvimetra", OVI_SERVER_LANGUAGES,
                                               {"Rus_srv.ini", "Eng_srv.ini"}));
        QDir().mkpath(dir.filePath("db"));
        for (const tables::Layout *l : {&tables::spCount(), &tables::spDoor(), &tables::spArea()})
            tables::createTable(dir.filePath("db"), *l);
        ini::IniFile(dir.filePath("aliases.ini")).writeString("ALIASES", "Ovimetra", dir.filePath("db"));
    }
};

} // namespace testsupport
