#include "assist/texts.hpp"

#include "app/i18n.hpp"

namespace assist {

namespace {

const i18n::I18nRow kTexts[] = {
    {"ai.note_thinking", "überlegt", "thinking"},
    {"ai.thinking", "Corvo überlegt …", "Corvo is thinking …"},
    {"ai.stopped", "Gestoppt.", "Stopped."},
    {"ai.host_old",
     "Dieser PC hat eine ältere Brenvik-Remote-Version ohne Corvo-Assistent. Nach dem nächsten Update geht es.",
     "This PC runs an older Brenvik Remote version without the Corvo assistant. It works after the next update."},
    {"ai.err_net", "Server nicht erreichbar: {}", "Server not reachable: {}"},
    {"ai.err_server", "Fehler vom Server: {}", "Error from the server: {}"},
    {"ai.not_allowed", "Corvo ist hier nicht erlaubt: nur Admins der Organisation, der dieser PC gehört.",
     "Corvo is not allowed here: only admins of the organisation that owns this PC."},
    {"ai.too_many", "Zu viele Schritte in der letzten Stunde – bitte später weitermachen.",
     "Too many steps in the last hour – please continue later."},
    {"ai.act_click", "Klick bei {}", "Click at {}"},
    {"ai.act_dblclick", "Doppelklick bei {}", "Double-click at {}"},
    {"ai.act_rclick", "Rechtsklick bei {}", "Right-click at {}"},
    {"ai.act_move", "Bewegt die Maus", "Moves the mouse"},
    {"ai.act_drag", "Zieht mit der Maus", "Drags with the mouse"},
    {"ai.act_scroll", "Scrollt", "Scrolls"},
    {"ai.act_type", "Tippt „{}“", "Types “{}”"},
    {"ai.act_key", "Taste {}", "Key {}"},
    {"ai.act_wait", "Wartet kurz", "Waits a moment"},
    {"ai.act_windows", "Liest die offenen Fenster", "Reads the open windows"},
    {"ai.act_sysinfo", "Liest Systeminfos", "Reads system information"},
    {"ai.act_list", "Ordner {}", "Folder {}"},
    {"ai.act_read", "Liest {}", "Reads {}"},
    {"ai.act_write", "Schreibt {}", "Writes {}"},
    {"ai.act_shell", "Befehl: {}", "Command: {}"},
    {"ai.waiting_ok", "Wartet auf deine Freigabe", "Waiting for your approval"},
    {"ai.denied", "Abgelehnt – Corvo führt das nicht aus.", "Denied – Corvo will not do it."},
    {"ai.title", "Corvo-Assistent", "Corvo assistant"},
    {"ai.close", "Schließen", "Close"},
    {"ai.scope",
     "Arbeitet nur auf diesem PC. Die Person am PC sieht, dass eine KI arbeitet, und kann jederzeit pausieren oder "
     "beenden.",
     "Works only on this PC. The person at the PC sees that an AI is working and can pause or end it at any time."},
    {"ai.auto_on", "Befehle und Dateiänderungen laufen in dieser Sitzung ohne Rückfrage.",
     "Commands and file changes run without asking in this session."},
    {"ai.intro",
     "Beschreib das Problem, z. B. „Der Drucker druckt nicht“ oder „Warum ist der PC so langsam?“. Corvo sieht den "
     "Bildschirm, kann klicken und tippen. Befehle und Dateiänderungen fragt er vorher bei dir an.",
     "Describe the problem, e.g. “The printer does not print” or “Why is this PC so slow?”. Corvo sees the screen and "
     "can click and type. It asks you before it runs commands or changes files."},
    {"ai.you", "Du", "You"},
    {"ai.placeholder", "Nachricht an Corvo …", "Message to Corvo …"},
    {"ai.send", "Senden", "Send"},
    {"ai.enter_tip", "Enter = senden, Umschalt+Enter = neue Zeile", "Enter = send, Shift+Enter = new line"},
    {"ai.stop", "Stopp", "Stop"},
    {"ai.approve_shell", "Corvo möchte diesen Befehl auf dem PC ausführen:", "Corvo wants to run this command on the PC:"},
    {"ai.approve_write", "Corvo möchte diese Datei auf dem PC schreiben:", "Corvo wants to write this file on the PC:"},
    {"ai.allow", "Erlauben", "Allow"},
    {"ai.deny", "Ablehnen", "Deny"},
    {"ai.allow_session", "Immer erlauben (diese Sitzung)", "Always allow (this session)"},
    {"ai.allow_session_tip", "Befehle und Dateiänderungen bis zum Ende dieser Sitzung ohne Rückfrage zulassen",
     "Allow commands and file changes without asking until this session ends"},
};

}  // namespace

std::string_view text(std::string_view key) {
  for (const auto& r : kTexts)
    if (r.key == key) return i18n::language() == i18n::kEnglish ? r.en : r.de;
  return i18n::tr(key);
}

std::string fill(std::string_view key, std::string_view value) {
  std::string t(text(key));
  for (size_t at = t.find("{}"); at != std::string::npos; at = t.find("{}", at + value.size()))
    t.replace(at, 2, value);
  return t;
}

}  // namespace assist
