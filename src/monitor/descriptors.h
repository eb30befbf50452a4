#pragma once

#include <QString>

// The descriptors a run needs: one for each meter's socket or device, a
// few for each sink (its file, its outbox and lock, a server's
// connection), and a reserve for everything else. The process's limit is
// raised to its hard limit when below; what is left over is what the
// metrics server may give its clients.
struct DescriptorBudget {
    qint64 limit = 0;  // the soft limit, after raising it
    qint64 needed = 0; // the meters', the sinks' and the reserve
    int forClients = 0;
    // Empty when the meters fit; else what fits, for the user.
    QString shortfall;
};
DescriptorBudget descriptorBudget(int meters, int sinks, int mostClients);
