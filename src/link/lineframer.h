#pragma once

#include <QByteArray>

#include <optional>

// Cuts received bytes into answer lines. A serial meter ends its lines with
// CR LF only; over TCP any of CR, LF, CR LF and LF CR ends a line, also when
// the pair is split across two reads. Bytes after a line end stay buffered
// for the next line.
class LineFramer
{
public:
    enum class Ends { CrLf, AnyCrLf };

    explicit LineFramer(Ends ends = Ends::CrLf) : m_ends(ends) {}

    void reset(Ends ends);
    void append(const QByteArray &bytes) { m_buffer.append(bytes); }
    std::optional<QByteArray> takeLine();
    const QByteArray &pending() const { return m_buffer; }

private:
    Ends m_ends;
    QByteArray m_buffer;
    char m_lastEnd = 0; // CR or LF that ended the last line, when its partner may still follow
};
