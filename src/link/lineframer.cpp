#include "lineframer.h"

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
    m_lastEnd = 0;
}

std::optional<QByteArray> LineFramer::takeLine()
{
    if (m_ends == Ends::CrLf) {
        const qsizetype end = m_buffer.indexOf("\r\n");
        if (end < 0)
            return std::nullopt;
        QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 2);
        return line;
    }

    // The second half of a CR LF or LF CR pair may arrive after the line was taken.
    if (m_lastEnd != 0 && !m_buffer.isEmpty()) {
        if (m_buffer.front() == partnerOf(m_lastEnd))
            m_buffer.remove(0, 1);
        m_lastEnd = 0;
    }
    qsizetype end = 0;
    while (end < m_buffer.size() && m_buffer[end] != CR && m_buffer[end] != LF)
        ++end;
    if (end == m_buffer.size())
        return std::nullopt;

    QByteArray line = m_buffer.left(end);
    const char endChar = m_buffer[end];
    m_buffer.remove(0, end + 1);
    if (m_buffer.isEmpty())
        m_lastEnd = endChar;
    else if (m_buffer.front() == partnerOf(endChar))
        m_buffer.remove(0, 1);
    return line;
}
