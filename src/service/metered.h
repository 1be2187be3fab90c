#pragma once

#include <memory>

#include "metrics/metrics.h"
#include "provider/provider.h"
#include "store/store.h"

// Decorators that count what passes through them into the service's metrics.
namespace navri::service {

// Counts each model request by outcome, its time to the first streamed piece
// and its duration, and the tokens the server reported. A client that lists
// models stays one.
std::shared_ptr<provider::Provider> MeterProvider(std::shared_ptr<provider::Provider> inner,
                                                  std::shared_ptr<metrics::Metrics> m);

// Counts failed operations of the session store (a missing session and a
// cancelled wait are no failures of the store).
std::shared_ptr<store::Store> MeterStore(std::shared_ptr<store::Store> inner, std::shared_ptr<metrics::Metrics> m);

}  // namespace navri::service
