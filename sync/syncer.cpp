/*
 * Builds a Syncer from shared collaborators; the PATCH and POST queues come from member
 * initialisers, while creation state and orphan tracker start null.
 */
#include "sync/syncer.hpp"

namespace nbsync {

Syncer::Syncer(Options options, std::shared_ptr<logging::Logger> log,
               std::shared_ptr<const CurrentNetBox> current,
               std::shared_ptr<fleet::UpdateOrder> order, std::shared_ptr<Counts> counts)
    : options_(std::move(options)),
      log_(std::move(log)),
      current_(std::move(current)),
      order_(std::move(order)),
      counts_(std::move(counts)) {}

}  // namespace nbsync
