#pragma once

#include "loopback.h"
#include "tform1.h"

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
