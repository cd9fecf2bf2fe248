#include "ui/update_row.hpp"

#include "ui/app.hpp"

namespace app_update {

void update_row(app_core::App&) {}

}  // namespace app_update
