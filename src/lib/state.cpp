/*
 * Hands out the process's single Store behind the AppState mutex: shared_store opens it on first
 * need, while opened_store only reads the slot.
 */
#include "lib/state.hpp"

namespace lib {

AppState& app_state() {
  static AppState state;
  return state;
}

std::shared_ptr<store::Store> shared_store(AppState& state) {
  std::lock_guard<std::mutex> guard(state.lock);
  // An open that throws leaves the slot null, so a later call retries the open.
  if (!state.store) state.store = store::Store::open(store::data_dir());
  return state.store;
}

std::shared_ptr<store::Store> shared_store() { return shared_store(app_state()); }

std::shared_ptr<store::Store> opened_store() {
  std::lock_guard<std::mutex> guard(app_state().lock);
  return app_state().store;
}

}  // namespace lib
