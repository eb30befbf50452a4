#pragma once

#include "tform1.h"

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
    if (!QTest::qWaitForWindowExposed(form.get()) ||
        !QTest::qWaitFor([&] { return !form->isFindingDevices(); }, 10000))
        qFatal("the window did not start");
    return form;
}
