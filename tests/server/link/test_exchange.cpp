// The exchange on an in-memory line: answers of every announced length stay inside the receive
// buffer, and the longest answer that fits is taken whole.

#include "linkfixture.h"
#include "scriptedstream.h"

#include <random>

using server::CParameters;
using server::CValue;
using server::TCounterPort;
using namespace testsupport;

namespace {

using sim::answerFrame;

class ExchangeTest : public LinkTest {
protected:
    TCounterPort &portWith(std::deque<QByteArray> answers)
    {
        port = std::make_unique<TCounterPort>("1", context());
        auto stream = std::make_unique<ScriptedStream>(std::move(answers));
        line = stream.get();
        port->Handle = std::move(stream);
        port->Opened = true;
        port->AnswerTimeout = 30;
        return *port;
    }
    std::unique_ptr<TCounterPort> port;
    ScriptedStream *line = nullptr;
};

} // namespace

TEST_F(ExchangeTest, LongestAnswerThatFitsTheBuffer)
{
    // L = 995: 1000 bytes, exactly the receive buffer.
    QByteArray data = hex("00 12 34") + QByteArray(992, '\0');
    data[3] = '\x07';
    CValue v("01");
    EXPECT_TRUE(portWith({answerFrame(data)}).GetCounters(false, "01", "001234", v));
    EXPECT_EQ(port->RxCount, 1000);
    EXPECT_EQ(v.GetCounter(1), 7);

    // L = 996 does not fit: never read, a failed try.
    log.clear();
    EXPECT_FALSE(portWith({answerFrame(data + '\0')}).GetCounters(false, "01", "001234", v));
    EXPECT_EQ(port->RxCount, 3);
    EXPECT_EQ(log.ordinary().back(), "! Контроллер не отвечает.");
}

TEST_F(ExchangeTest, EveryLengthStaysInsideTheBuffer)
{
    std::mt19937 random(99);
    for (int i = 0; i < 400; ++i) {
        QByteArray answer(int(random() % 1200), '\0');
        for (char &c : answer)
            c = char(random());
        if (answer.size() > 0)
            answer[0] = '\x01';
        if (answer.size() > 3 && random() % 2)
            answer[2] = char(random() % 4); // lengths near the buffer's size
        CValue v("01");
        CParameters p("01");
        TCounterPort &port = portWith({answer, answer, answer});
        switch (i % 4) {
        case 0: port.GetCounters(false, "01", "001234", v); break;
        case 1: port.GetTime(false, "01", "001234"); break;
        case 2: port.GetParam(false, "01", "001234", p); break;
        default: port.SetParam(false, "01", "001234", p); break;
        }
        ASSERT_GE(port.RxCount, 0);
        ASSERT_LE(port.RxCount, TCounterPort::BufferSize);
        ASSERT_LE(port.TxCount, TCounterPort::BufferSize);
    }
}

TEST_F(ExchangeTest, StopAfterTheParameterDataFrameEndsWithoutALine)
{
    TCounterPort &port = portWith({"OK", QByteArray()});
    // The stop arrives while the data frame goes out.
    struct StopOnSecondWrite : ScriptedStream {
        StopOnSecondWrite(std::atomic<bool> &s) : ScriptedStream({"OK"}), stopped(s) {}
        int write(const std::uint8_t *src, int n) override
        {
            if (++writes == 2)
                stopped = true;
            return ScriptedStream::write(src, n);
        }
        std::atomic<bool> &stopped;
        int writes = 0;
    };
    port.Handle = std::make_unique<StopOnSecondWrite>(stopped);
    CParameters p("01");
    EXPECT_FALSE(port.SetParam(false, "01", "001234", p));
    EXPECT_EQ(log.ordinary(), QStringList({"Установка параметров..."}));
    EXPECT_EQ(log.dumps().size(), 3); // select, "OK", data frame; no wait for 06 06
}
