#pragma once

#include <QByteArray>

#include <optional>

// Cuts received bytes into answer lines. A serial meter ends its lines with
// CR LF only; over TCP any of CR, LF, CR LF and LF CR ends a line, also when
// the pair is split across two reads. Bytes after a line end stay buffered
// for the next line.
//
// No answer of a meter comes near kMaxLineBytes. A line that grows past it
// is dropped, what is buffered of it at once and the rest as it arrives, up
// to its line end; lineTooLong() then reports it once. Each byte is scanned
// for a line end once, however the line arrives.
class LineFramer
{
public:
    enum class Ends { CrLf, AnyCrLf };
    static constexpr qsizetype kMaxLineBytes = 4096;

    explicit LineFramer(Ends ends = Ends::CrLf) : m_ends(ends) {}

    void reset(Ends ends);
    void append(const QByteArray &bytes);
    std::optional<QByteArray> takeLine();
    // True once after a line was dropped for its length.
    bool lineTooLong();
    const QByteArray &pending() const { return m_buffer; }

private:
    qsizetype findEnd(const QByteArray &bytes, qsizetype from) const;
    void dropLine();
    void removeThroughEnd(qsizetype end);

    Ends m_ends;
    QByteArray m_buffer;
    qsizetype m_scanned = 0;   // bytes at the front of m_buffer known to hold no line end
    char m_lastEnd = 0;        // CR or LF that ended the last line, when its partner may still follow
    bool m_discarding = false; // dropping the rest of an over-long line
    bool m_tooLong = false;
};
