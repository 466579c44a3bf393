#pragma once
// A listener under test that takes the port it is told (a program's setting): it is told a port of
// 127.0.0.1 that was free a moment ago, and, when it finds that port taken meanwhile (another test
// may be given the same port for its own listener or connection), it is started again on a fresh
// one. Once it listens nothing can take the port from it.

#include "platform/net/socket.h"

#include <QtGlobal>

#include <string>

namespace testsupport {

// listen(port) starts the listener on the port and returns true, or false when the port was
// taken (any other failure is its own to report). The port it listens on; 0 when every try found
// its port taken.
template <class Listen>
quint16 listenOnFreeLocalPort(Listen &&listen)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        quint16 port = 0;
        {
            net::TcpListener probe;
            std::string error;
            if (!probe.listen("127.0.0.1", 0, &error))
                return 0;
            port = probe.port();
        }
        if (listen(port))
            return port;
    }
    return 0;
}

} // namespace testsupport
