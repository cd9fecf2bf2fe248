/*
 * Draws the Meet page: a heading, then the title, ID and password of the meeting in
 * app.meeting_info, the last two also noted as items that carry their values.
 */
#include "ui/meet_page.hpp"

#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "meet/api/meetings_api.hpp"
#include "ui/app.hpp"
#include "ui/app_frame.hpp"
#include "ui/toolkit.hpp"
#include "ui/widgets.hpp"

namespace app_meet {

void meetings_page(app_core::App& app) {
  // A page registered in meeting_steps() takes over completely; the lines below run without one.
  if (auto& page = app_core::meeting_steps().page) return page(app);
  auto p = main::theme_palette();
  ui::label(i18n::tr("nav.meet"), 15.5f, p.text, ui::Family::Head);
  ui::note_item("meet:heading");
  if (!app.meeting_info) return;
  const meet::MyMeeting& m = *app.meeting_info;
  ui::space(10);
  if (!m.titel.empty()) ui::label(m.titel, 13, p.text);
  ui::label(i18n::tr_fmt("Meeting-ID: {}", m.id), 12, p.text);
  ui::note_item("meet:id:" + m.id);
  ui::label(i18n::tr_fmt("Passwort: {}", m.passwort), 12, p.text);
  ui::note_item("meet:password:" + m.passwort);
}

}  // namespace app_meet
