// German texts that call sites write as literals, with their English texts.
// The German texts are unique.
#include "app/i18n.hpp"

namespace i18n {
namespace {

// The German side must match the call site byte for byte, including umlauts, dash type and "…"
// against "..."; otherwise tr_literal falls back to the German text. "Starte..." and two more rows
// repeat the constants in app/host_state.hpp, so change both together. Arguments are filled by
// position, so the English text needs the same number of "{}" in the same order: "nur {} von {}
// Bytes bestaetigt" with 10 and 40 gives "only 10 of 40 bytes acknowledged". Keep the internal
// product name in both columns, because brand_text replaces it only after the lookup.
constexpr LiteralPair kPairs[] = {
    // Connection requests and status lines.
    {"Verbindung erlauben?", "Allow the connection?"},
    {"Verbinde …", "Connecting …"},
    {"noch {} s", "{} s left"},
    {"Relay nicht erreichbar: {}", "Relay not reachable: {}"},
    {"Verbunden - direkter Weg ({} ms)", "Connected - direct path ({} ms)"},
    {"{} trennen (seit {} min, Code {})", "Disconnect {} (for {} min, code {})"},
    {"Mikrofon: {} / Lautsprecher: {}", "Microphone: {} / Speaker: {}"},
    {"Das ist die eigene Vantora-ID", "That is your own Vantora ID"},
    {"TeamViewer nicht erreichbar: {}", "TeamViewer not reachable: {}"},
    {"Das Passwort war richtig – bitte bestätige die Verbindung.", "The password was correct – please confirm the connection."},
    {"Wird automatisch erlaubt in {} s", "Will be allowed automatically in {} s"},
    {"Automatisch abgelehnt in {} s", "Automatically declined in {} s"},
    {"Anfrage abgelehnt", "Request declined"},
    {"Anfrage wurde nicht beantwortet", "Request was not answered"},
    {"Sondertaste: {}", "Special key: {}"},
    // Host bar and published state.
    {"Unbekannt", "Unknown"},
    // Texts of the shared host state.
    {"Starte...", "Starting..."},
    {"Keine aktive Sitzung", "No active session"},
    {"Der Dienst betreibt den Host - auch am Anmeldebildschirm", "The service runs the host - also at the sign-in screen"},
    {"Gekoppelt - Authentifizierung...", "Paired - authenticating..."},
    {"Verbunden", "Connected"},
    {"Aktuell (v{})", "Up to date (v{})"},
    {"Update-Pruefung: {}", "Update check: {}"},
    {"Download: {}", "Download: {}"},
    // File transfer.
    {"Sitzung beendet", "Session ended"},
    {"Gegenstelle antwortet nicht", "The other side does not answer"},
    {"Ordner werden (noch) nicht übertragen", "Folders are not transferred (yet)"},
    {"nur {} von {} Bytes bestaetigt", "only {} of {} bytes acknowledged"},
    // Relay replies.
    {"nicht angemeldet", "not signed in"},
    {"HTTP {}", "HTTP {}"},
    // Ages of time stamps.
    {"noch nie", "never"},
    {"gerade eben", "just now"},
    {"vor {} Min.", "{} min ago"},
    {"vor {} Std.", "{} h ago"},
    {"gestern", "yesterday"},
    {"vor {} Tagen", "{} days ago"},
    // Drop-down lists of the organisation dialogs.
    {"Eigene PCs", "Own PCs"},
    {"PC oder TeamViewer-Eintrag wählen …", "Choose a PC or TeamViewer entry …"},
    {"nur diese Person", "only this person"},
    {"ihre ganze Organisation", "their whole organisation"},
    // Connection confirmation, consent prompt and host bar.
    {"Unbekannter Benutzer", "Unknown user"},
    {"nicht bestätigt", "not verified"},
    {"Organisation {}", "Organisation {}"},
    {"Datei hat sich beim Senden geändert", "File changed while sending"},
    {"Verbindungsanfrage", "Connection request"},
    {"Verbindungsanfrage von {}", "Connection request from {}"},
    {"Verbindungsanfrage - bitte bestätigen", "Connection request - please confirm"},
    {"Sitzungscode", "Session code"},
    {"Vergleiche den Code mit dem Code beim Techniker.", "Compare the code with the code the technician sees."},
    {"bestätigt durch BRENVIK-Anmeldung", "verified by BRENVIK sign-in"},
    {"nicht bestätigt – Name selbst eingegeben", "not verified – name typed by the other side"},
    {"Erlauben", "Allow"},
    {"Ablehnen", "Decline"},
    {"Schließen", "Close"},
    // Main window: tray notice, host key, navigation badge, page pieces.
    {"{} läuft weiter", "{} keeps running"},
    {"Das Fenster ist nur zugeklappt. Über das Symbol im Infobereich kommst du zurück - oder beendest Vantora ganz.",
     "The window is only minimised. Use the icon in the notification area to get back - or quit Vantora completely."},
    {"Eingabe freigegeben - ins Bild klicken übernimmt wieder", "Input released - clicking into the picture takes it back"},
    {"Sitzung über die Host-Taste beendet", "Session ended with the host key"},
    {"{} ({} offen)", "{} ({} open)"},
    {"mit Konto – auf allen Geräten", "with account - on all devices"},
    {"ohne Konto – nur dieses Gerät", "without account - this device only"},
    {"Relay nicht erreicht", "Relay not reached"},
    {"Zurücknehmen", "Withdraw"},
    {"Aus TeamViewer importieren", "Import from TeamViewer"},
    {"Mit dem Konto abgleichen", "Sync with the account"},
    {"Aktualisieren", "Refresh"},
    {"Mitglied", "Member"},
    {"Organisation Nr. {n}", "Organisation no. {n}"},
    {"Zurück zur Geräteliste", "Back to the device list"},
    {"Fernsteuerungsanfrage abgebrochen", "Remote request cancelled"},
    {"{} hat die Anfrage zurückgezogen.", "{} withdrew the request."},
    {"Die Gegenseite hat die Anfrage zurückgezogen.", "The other side withdrew the request."},
    {"um {} Uhr", "at {}"},
    {"Es wurde keine Verbindung hergestellt.", "No connection was made."},
    {"Schließt automatisch in {} s", "Closes automatically in {} s"},
    {"Sitzung beendet: {}", "Session ended: {}"},
    {"Abbrechen", "Cancel"},
    {"Der Gastgeber wurde benachrichtigt.", "The host has been notified."},
    {"Organisation und Zustimmung", "Organisation and consent"},
    // Cameras and the camera pipeline.
    {"keine Kamera gefunden", "no camera found"},
    {"Kamera {} lässt sich nicht öffnen: {}", "Camera {} cannot be opened: {}"},
    {"Kamera kann kein NV12: {}", "Camera cannot do NV12: {}"},
    {"Kamera hat den Strom beendet", "Camera ended the stream"},
    {"Kein Kodierer: {}", "No encoder: {}"},
    // Voice link and meeting audio.
    {"Mikrofon: {}", "Microphone: {}"},
    {"Lautsprecher: {}", "Speaker: {}"},
    // Friends notices and meeting links.
    {"Anfrage an {} ist raus.", "Request to {} sent."},
    {"{} hatte dich auch gefragt - ihr seid jetzt Freunde.", "{} had asked you too - you are friends now."},
    {"{} ist jetzt dein Freund.", "{} is now your friend."},
    {"Anfrage von {} abgelehnt.", "Request from {} declined."},
    {"{} entfernt.", "{} removed."},
    {"Einladung ist bei {} angekommen (Link liegt zusätzlich in der Zwischenablage).",
     "Invitation delivered to {} (the link is also on the clipboard)."},
    {"Der Relay kann noch keine Einladungen zustellen – der Link liegt in der Zwischenablage, schick ihn {} (z. B. per Chat).",
     "The relay cannot deliver invitations yet - the link is on the clipboard, send it to {} (e.g. by chat)."},
    {"{} lädt dich ein: {}", "{} invites you: {}"},
    {"{} lädt dich in ein Meeting ein.", "{} invites you to a meeting."},
    {"Dieser Einladungslink zeigt nicht auf die Meeting-Seite - nicht geöffnet.",
     "This invitation link does not point to the meeting page - not opened."},
    {"Meeting geht nicht: {}", "Meeting failed: {}"},
    {"Meeting wird geöffnet.", "Opening the meeting."},
    {"Eine Freundschaft gilt erst, wenn BEIDE zugestimmt haben. Danach genügt ein Klick.",
     "A friendship only counts once BOTH have agreed. After that one click is enough."},
    {"Anfragen", "Requests"},
    {"Deine Freunde", "Your friends"},
    {"Noch niemand. Schick oben eine Anfrage.", "Nobody yet. Send a request above."},
    {"{} lädt dich in ein Meeting ein", "{} invites you to a meeting"},
    {"Beitreten", "Join"},
    {"{} möchte dein Freund sein", "{} wants to be your friend"},
    {"an {} – wartet auf Zustimmung", "to {} - waiting for approval"},
    {"kein Vantora-PC", "no Vantora PC"},
};

}  // namespace

// The span covers a constant array that exists for the whole run, which build_literal_map relies
// on because it stores views into these rows. Its length follows the array, so a new row needs no
// count changed elsewhere. Row order has no effect on lookups as long as the German texts stay
// unique, so rows can be grouped by topic. The table is read only when the map is first built, and
// while German is active tr_literal does not consult it at all.
std::span<const LiteralPair> literal_pairs() { return kPairs; }

}  // namespace i18n
