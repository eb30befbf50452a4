#pragma once

#include <QtGlobal>

// Which query the content of a view belongs to. Emptying the view or
// starting a newer query of it moves the generation on; a result whose
// query began under an older generation is stale and is dropped, so a list
// never shows lines of a meter or a query other than the latest.
class ViewGeneration
{
public:
    // Starts a query (or marks the view emptied); returns its generation.
    quint64 next() { return ++m_generation; }
    quint64 current() const { return m_generation; }
    bool isCurrent(quint64 generation) const { return generation == m_generation; }

private:
    quint64 m_generation = 0;
};
