#include "ui/update_row.hpp"

#include "ui/app.hpp"

namespace app_settings {

void update_row(app_core::App&) {}

}  // namespace app_settings
