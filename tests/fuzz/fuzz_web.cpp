// libFuzzer target for the web side's request reading and routing: the input is what a client
// sends on one connection (heads, bodies, keys, paths, pipelined requests). Fed whole or cut into
// pieces of a size the first byte picks, it gives the same requests and the same refusal; every
// request has a path from '/'; and a request gets past a key only when it carries that key.
#include "server/web/httprequest.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using server::web::HttpReader;
using server::web::HttpRequest;
using server::web::Route;

struct Read {
    std::vector<HttpRequest> requests;
    int refused = 0;
};

Read readIn(const QByteArray &bytes, qsizetype piece)
{
    HttpReader reader({512, 256});
    Read out;
    for (qsizetype at = 0; at < bytes.size() || at == 0; at += piece) {
        reader.Feed(bytes.mid(at, piece));
        HttpRequest r;
        HttpReader::Outcome o;
        while ((o = reader.Next(r)) == HttpReader::Whole)
            out.requests.push_back(r);
        if (o == HttpReader::Bad)
            break;
        if (bytes.isEmpty())
            break;
    }
    out.refused = reader.Refused();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const qsizetype piece = 1 + data[0] % 64;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const Read whole = readIn(bytes, bytes.size() + 1);
    const Read cut = readIn(bytes, piece);
    if (whole.requests.size() != cut.requests.size() || whole.refused != cut.refused)
        std::abort();
    const QByteArray key = "k3y";
    for (std::size_t i = 0; i < whole.requests.size(); ++i) {
        const HttpRequest &r = whole.requests[i];
        if (r.target != cut.requests[i].target || r.keepAlive != cut.requests[i].keepAlive)
            std::abort();
        if (!r.path.startsWith('/'))
            std::abort();
        const Route open = server::web::RouteOf(r, {});
        const Route keyed = server::web::RouteOf(r, key);
        if (open == Route::Unauthorized)
            std::abort(); // no key, no refusal for it
        if (keyed != Route::Unauthorized) {
            const QByteArray auth = r.Field("authorization");
            const bool carries = r.QueryItem("key") == key || auth.toLower().startsWith("bearer ") && auth.contains(key);
            if (!carries || keyed != open)
                std::abort();
        }
    }
    return 0;
}
