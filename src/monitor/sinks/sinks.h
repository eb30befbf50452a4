#pragma once

#include "monitor/sinkkind.h"

#include <QList>

// Every kind of sink the monitor delivers to, in the order a run starts and
// feeds them: the servers first, the files last. `velmora monitor` plans its
// sinks from this, and `velmora outbox` finds the kind of an outbox here.
// A new sink is a folder of its own and a line here.
const QList<const SinkKind *> &sinkKinds();

// The kind of sink an outbox of kind `name` is for; null when none is.
const SinkKind *sinkKindOf(const QString &name);
