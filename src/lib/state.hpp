// The process-wide application state: the slot of the shared Store, opened
// on first use.
#pragma once

#include <memory>
#include <mutex>

#include "books/store.hpp"

namespace lib {

// The slot of the process's one Store: empty until the first successful open,
// then kept for the life of the process.
struct AppState {
  std::mutex lock;
  std::shared_ptr<store::Store> store;
};

// The process's AppState.
AppState& app_state();

// The shared Store, opening it on the data folder (store::data_dir) when the
// slot is empty. A failed open throws its sentence and leaves the slot empty,
// so the next caller tries again. The lock is released on every way out.
std::shared_ptr<store::Store> shared_store(AppState& state);

// shared_store on the process's AppState.
std::shared_ptr<store::Store> shared_store();

// The process's Store when one was opened, without opening one.
std::shared_ptr<store::Store> opened_store();

}  // namespace lib
