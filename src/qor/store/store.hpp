#pragma once
// Public header of the transaction store: what other subsystems include.

#include "qor/store/blob_holds.hpp"
#include "qor/store/blob_reclaim.hpp"
#include "qor/store/blob_store.hpp"
#include "qor/store/state.hpp"
#include "qor/store/store_error.hpp"
#include "qor/store/transaction_store.hpp"
