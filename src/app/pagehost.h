#pragma once

#include "app/statusline.h"
#include "link/meterlink.h"

#include <QDateTime>
#include <QObject>
#include <QString>

class StatusProgress;

// What the window lends its pages: the status line, the progress of a long
// operation, the link, the target lock, the PC's clock and the diagnostic
// lines. A page knows the window by this alone, and its own widgets.
class PageHost
{
public:
    // A plain line; a yellow one is a warning, held against the clock tick's
    // exchanges for a few seconds.
    virtual void StatusMessage(const QString &text, StatusColor color) = 0;
    // A result worth reading (an archive sync, an export): held as a warning is.
    virtual void StatusResult(const QString &text, StatusColor color) = 0;
    virtual StatusProgress &progress() = 0;
    virtual MeterLink &link() = 0;
    // The connection the user has chosen, as the connection pages show it.
    virtual LinkSettings linkSettings() const = 0;
    virtual QDateTime pcTime() const = 0;
    // A line on standard output for whoever watches.
    virtual void diagnostic(const QString &line) = 0;

protected:
    ~PageHost() = default;

private:
    friend class TargetLock;
    // While above zero, the meter and the connection cannot be changed.
    virtual void lockTarget(int change) = 0;
};

// While a firmware load, a retrieval or a sync runs, its meter and
// connection cannot be changed: the device list, Find and the connection
// pages are disabled for the length of a scope.
class TargetLock
{
public:
    explicit TargetLock(PageHost &host) : m_host(host) { m_host.lockTarget(+1); }
    ~TargetLock() { m_host.lockTarget(-1); }
    TargetLock(const TargetLock &) = delete;
    TargetLock &operator=(const TargetLock &) = delete;

private:
    PageHost &m_host;
};

// A part of the main window with its own state and widgets, lent the rest
// of the window through its host.
class FormPage : public QObject
{
public:
    FormPage(PageHost &host, QObject *parent) : QObject(parent), m_host(host) {}

    // Forgets what the page shows of a meter (ClearResults).
    virtual void clear() {}

protected:
    PageHost &m_host;
};
