#pragma once
// The monitor service of a server window made in a test: on 127.0.0.1, on a port the system picks
// as it binds (whatever PORT says), read back from the service. No other program can take that
// port between a choice and the bind, as it can take a port found free and let go.

#include "server/app/mainform.h"
#include "server/service/ovmettcpserver.h"

#include <QtGlobal>

namespace testsupport {

// For makeServerEnvironment. PORT must still be a port (0..65535): outside that range the service
// does not listen, as in the program.
inline server::ServiceOptions anyLocalPort()
{
    server::ServiceOptions options;
    options.bindAddress = "127.0.0.1";
    options.anyFreePort = true;
    return options;
}

// The port the window's monitor service listens on; 0 when it does not listen.
inline quint16 monitorPort(server::TMainForm &form)
{
    server::TOvmetTCPServer *service = form.TCPServer ? form.TCPServer->Service() : nullptr;
    return service && service->Active() ? service->ListeningPort() : 0;
}

} // namespace testsupport
