// libFuzzer target: answer frames as they come off the line, with whatever length bytes, through
// the frame parser and the data blocks, and through the exchange of the reading and writing
// commands on an in-memory line.

#include "scriptedstream.h"
#include "server/link/counterport.h"
#include "server/link/frames.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace server;
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    const link::Bytes frame(data + 1, size - 1);

    if (const auto answer = link::AnswerFrame::parse(frame)) {
        (void)answer->checksumOk();
        CValue counters;
        link::takeCounters(*answer, counters);
        CParameters params("01");
        link::takeParams(*answer, params);
    }
    (void)link::answerSerialText(frame);

    const QByteArray bytes(reinterpret_cast<const char *>(frame.data()), qsizetype(frame.size()));
    TCounterPort port("1");
    port.Handle = std::make_unique<testsupport::ScriptedStream>(std::deque<QByteArray> {bytes, bytes, bytes});
    port.Opened = true;
    port.AnswerTimeout = 2;
    CValue value("01");
    CParameters params("01");
    switch (mode % 5) {
    case 0: port.GetCounters(false, "01", "001234", value); break;
    case 1: port.GetTime(false, "01", "001234"); break;
    case 2: port.GetParam(false, "01", "001234", params); break;
    case 3: port.SetParam(false, "01", "001234", params); break;
    default: port.ResetCount(false, "01", "001234", 2); break;
    }
    if (port.RxCount < 0 || port.RxCount > TCounterPort::BufferSize)
        __builtin_trap();
    return 0;
}
