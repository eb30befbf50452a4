// libFuzzer target: the line framer fed the same bytes in random splits
// must take the same lines as when fed them whole, and never buffer more
// than a line's cap.

#include "link/lineframer.h"

#include <QList>

#include <cstddef>
#include <cstdint>

namespace {
QList<QByteArray> frame(LineFramer::Ends ends, const QByteArray &bytes, const QList<qsizetype> &cuts)
{
    LineFramer framer(ends);
    QList<QByteArray> lines;
    qsizetype from = 0;
    for (qsizetype cut : cuts) {
        framer.append(bytes.mid(from, cut - from));
        from = cut;
        for (;;) {
            if (auto line = framer.takeLine())
                lines << *line;
            else if (framer.lineTooLong())
                lines << QByteArray("(too long)");
            else
                break;
        }
        // What stays is one unfinished line (and a CR that may begin its end).
        if (framer.pending().size() > LineFramer::kMaxLineBytes + 1)
            __builtin_trap();
    }
    return lines;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte chooses the splits; the rest is what the peer sent.
    const uint8_t seed = data[0];
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    QList<qsizetype> cuts;
    for (qsizetype at = 0; at < bytes.size(); at += 1 + (seed + at * 7) % 13)
        cuts << at;
    cuts << bytes.size();
    for (const auto ends : {LineFramer::Ends::CrLf, LineFramer::Ends::AnyCrLf}) {
        const QList<QByteArray> whole = frame(ends, bytes, {bytes.size()});
        // An over-long line that ends within one read is dropped the same way as one that ends later.
        if (frame(ends, bytes, cuts) != whole)
            __builtin_trap();
    }
    return 0;
}
