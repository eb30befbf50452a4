#pragma once

#include "app/tform1.h"
#include "async/timescale.h"
#include "loopback.h"

#include <QLineEdit>
#include <QListWidget>
#include <QTabWidget>
#include <QTest>

#include <memory>

// A discovery target on loopback where nothing answers: tests outside a
// private network never broadcast.
inline DiscoveryTarget silentLoopbackTarget()
{
    return DiscoveryTarget{QHostAddress(QHostAddress::LocalHost), 9, 50};
}

// The real window, shown, with its start-up search finished.
inline std::unique_ptr<TForm1> startWindow(DiscoveryTarget target = silentLoopbackTarget())
{
    auto form = std::make_unique<TForm1>(target);
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get()) || !QTest::qWaitFor([&] { return !form->isFindingDevices(); }, 10000))
        qFatal("the window did not start");
    return form;
}

// What window tests share: the window under test and its controls by name.
class WindowTest : public QObject
{
protected:
    std::unique_ptr<TForm1> m_form;

    // Exchanges at their full time-outs while it lives, whatever the test's
    // time scale: for a test's set-up, and for tests of what is sent and
    // shown rather than of time. At a tenth, a stall of a busy machine
    // (100 ms) passes for a silent meter, and the window asks again ("ixix")
    // or leaves a setting unread (no "LM0x" after the refresh).
    struct FullTime {
        double scale = timeScale();
        FullTime() { setTimeScale(1.0); }
        ~FullTime() { setTimeScale(scale); }
        FullTime(const FullTime &) = delete;
        FullTime &operator=(const FullTime &) = delete;
    };

    template <typename T = QWidget> T *widget(const char *name) const
    {
        T *found = m_form->findChild<T *>(QString::fromLatin1(name));
        if (!found)
            qFatal("no widget %s", name);
        return found;
    }
    QStringList lines(const char *list) const
    {
        QStringList texts;
        for (int i = 0; i < widget<QListWidget>(list)->count(); ++i)
            texts << widget<QListWidget>(list)->item(i)->text();
        return texts;
    }
    // Points the connection pages at a serial device, or a TCP port on
    // loopback, and selects that page.
    void useSerial(const QString &device)
    {
        widget<QLineEdit>("USBPort")->setText(device);
        widget<QTabWidget>("CommNotebook")->setCurrentIndex(ConnectionUSB);
    }
    void useTcp(quint16 port)
    {
        widget<QLineEdit>("EthernetIP")->setText(ownLoopbackText());
        widget<QLineEdit>("EthernetPort")->setText(QString::number(port));
        widget<QTabWidget>("CommNotebook")->setCurrentIndex(ConnectionEthernet);
    }
    bool tabShown(const char *page) const
    {
        auto *pages = widget<QTabWidget>("DataNoteBook");
        return pages->isTabVisible(pages->indexOf(widget(page)));
    }
};
