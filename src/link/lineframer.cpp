#include "link/lineframer.h"

#include <algorithm>
#include <utility>

namespace {
constexpr char CR = '\r';
constexpr char LF = '\n';

char partnerOf(char end)
{
    return end == CR ? LF : CR;
}
} // namespace

void LineFramer::reset(Ends ends)
{
    m_ends = ends;
    m_buffer.clear();
    m_scanned = 0;
    m_lastEnd = 0;
    m_discarding = false;
    m_tooLong = false;
}

// The position of the first line end at or after `from`: the CR of a CR LF
// on serial, the first CR or LF over TCP; -1 when there is none.
qsizetype LineFramer::findEnd(const QByteArray &bytes, qsizetype from) const
{
    if (m_ends == Ends::CrLf)
        return bytes.indexOf("\r\n", std::max<qsizetype>(from - 1, 0)); // a CR may have ended the last scan
    const auto begin = bytes.cbegin() + from;
    const auto end = std::find_if(begin, bytes.cend(), [](char c) { return c == CR || c == LF; });
    return end == bytes.cend() ? -1 : end - bytes.cbegin();
}

void LineFramer::append(const QByteArray &bytes)
{
    if (!m_discarding) {
        m_buffer.append(bytes);
        return;
    }
    // The rest of an over-long line: drop it up to its line end, keep what follows.
    QByteArray &tail = m_buffer; // while discarding: at most a CR that may begin a CR LF
    tail.append(bytes);
    const qsizetype end = findEnd(tail, 0);
    if (end < 0) {
        const bool keepCr = m_ends == Ends::CrLf && tail.endsWith(CR);
        tail = keepCr ? QByteArray(1, CR) : QByteArray();
        return;
    }
    m_discarding = false;
    removeThroughEnd(end);
}

void LineFramer::removeThroughEnd(qsizetype end)
{
    const char endChar = m_buffer[end];
    m_buffer.remove(0, end + (m_ends == Ends::CrLf ? 2 : 1));
    m_scanned = 0;
    if (m_ends == Ends::AnyCrLf) {
        if (m_buffer.isEmpty())
            m_lastEnd = endChar;
        else if (m_buffer.front() == partnerOf(endChar))
            m_buffer.remove(0, 1);
    }
}

void LineFramer::dropLine()
{
    m_tooLong = true;
    m_discarding = true;
    m_lastEnd = 0;
    const QByteArray rest = m_buffer.right(1);
    m_buffer.clear();
    m_scanned = 0;
    append(rest); // a CR at the very end may still begin the line end
}

bool LineFramer::lineTooLong()
{
    return std::exchange(m_tooLong, false);
}

std::optional<QByteArray> LineFramer::takeLine()
{
    if (m_discarding)
        return std::nullopt;
    // The second half of a CR LF or LF CR pair may arrive after the line was taken.
    if (m_lastEnd != 0 && !m_buffer.isEmpty()) {
        if (m_buffer.front() == partnerOf(m_lastEnd))
            m_buffer.remove(0, 1);
        m_lastEnd = 0;
    }
    const qsizetype end = findEnd(m_buffer, m_scanned);
    if (end < 0) {
        m_scanned = m_buffer.size();
        // A CR at the end may begin the line end; it is not part of the line.
        const qsizetype lineSoFar = m_buffer.size() - (m_ends == Ends::CrLf && m_buffer.endsWith(CR) ? 1 : 0);
        if (lineSoFar > kMaxLineBytes)
            dropLine();
        return std::nullopt;
    }
    const bool tooLong = end > kMaxLineBytes;
    QByteArray line = tooLong ? QByteArray() : m_buffer.left(end);
    removeThroughEnd(end);
    if (tooLong) {
        m_tooLong = true;
        return std::nullopt;
    }
    return line;
}
