/*
 * Supplies the launcher's user-facing texts in English or German through one global table of
 * char16_t pointers indexed by text id. InitLocalization clears earlier formatted copies and runs
 * a language loader. The loader composes the texts that embed deployment values (support email,
 * maker host, survey and privacy pages) into file-scope strings, then points each slot of
 * LocalizedTexts at the chosen fixed table or at those strings, and sets the button language and
 * two resource ids. GetLocalizedText reads a slot as is, while GetFormattedText fills one %s
 * argument and keeps the result per slot until FreeLocalization.
 */
#include "Pellant/LocalizedTexts.h"

#include <memory>
#include <string>

#include "Base/Log.h"
#include "Pellant/Deployment.h"
#include "Pellant/DialogImages.h"
#include "Pellant/Resources.h"
#include "Platform/Ui.h"
#include "Platform/Utf.h"

// Every slot is null until a loader has run. After that, each slot points either into EnglishTexts
// or GermanTexts, which are static, or into the current language's AddressTexts strings, so
// callers must not free these pointers or keep them past the next load of that language.
const char16_t* LocalizedTexts[LocalizedTextCount] = {};

namespace {

// Indexed by text id: entry i must stay at position i, and GermanTexts must hold the same meaning
// at the same index, since PointSlots copies both slot by slot. The null entries at 42, 44, 48 and
// 64 to 66 are replaced in PointSlots by composed texts, while 50 and 51 stay null. FormatText
// fills only the first %s, so GetFormattedText leaves the %d and any later %s of these entries as
// written.
const char16_t* const EnglishTexts[LocalizedTextCount] = {
    /* 0 */ u"Username",
    /* 1 */ u"Password",
    /* 2 */ u"Cancel",
    /* 3 */ u"Delete",
    /* 4 */ u"Save",
    /* 5 */ u"Language",
    /* 6 */ u"Proxy-Authentication",
    /* 7 */ u"The following proxyserver requires authentication:\n%s\n\nPlease enter your username and password.",
    /* 8 */ u"Save credentials",
    /* 9 */ u"%s - Options",
    /* 10 */ u"No Proxy",
    /* 11 */ u"Systemsettings (automatic)",
    /* 12 */ u"Custom settings",
    /* 13 */ u"Use configurationscript (*.pac)",
    /* 14 */ u"Cache folder",
    /* 15 */ u"Checking the network settings...",
    /* 16 */ u"Searching for updates...",
    /* 17 */ u"Downloading software update...",
    /* 18 */ u"Searching for updates for the %s Client...",
    /* 19 */ u"Downloading an updated version of %s...",
    /* 20 */ u"Preparing %s for the start...",
    /* 21 */ u"Starting %s.",
    /* 22 */ u"Please choose the application to start.",
    /* 23 */
    u"It wasn't possible to establish a connection to the internet.\nWould you like to adjust the network settings?",
    /* 24 */ u"Network error",
    /* 25 */
    u"Your network settings permit the connection to the internet, however your firewall partially blocks the data "
    u"exchange.\nWould you like to adjust the network settings?",
    /* 26 */ u"Networktest",
    /* 27 */
    u"An error occured while automatically updating the software.\nPlease download the latest version of out Software "
    u"manually.\nWould you like to be redirected to the download page?",
    /* 28 */ u"Update error",
    /* 29 */ u"%s could not be started.\nWould you like to retry?",
    /* 30 */ u"%s could not be started, the installation is corrupted.",
    /* 31 */ u"Start error",
    /* 32 */
    u"%s could not be extracted. Please check if...\n...enough space is available on your disk.\n...the application "
    u"has write access to the local app data folder.\n...the download and extraction of archives, as well as running "
    u"executables from those archives(7zip.exe, tavrin, etc.) is allowed.\n...your firewall has mistakenly put any of "
    u"those executables in quarantine.",
    /* 33 */ u"Configuration error",
    /* 34 */
    u"Die Netzwerkeinstellungen sind für Administratoren gedacht.\nMöchten Sie jetzt wirklich das "
    u"Netzwerkeinstellungen-Fenster öffnen?",
    /* 35 */ u"Activate expert mode?",
    /* 36 */ u"You have to enter a valid proxy host / IP and port number.",
    /* 37 */ u"Input error",
    /* 38 */ u"You have to nter a valid URL for the proxy configuration script (.pac file).",
    /* 39 */ u"Input error",
    /* 40 */ u"The configured proxy server refused the transmission.",
    /* 41 */ u"Proxy error",
    /* 42 */ nullptr,  // built around a deployment address
    /* 43 */ u"Download error",
    /* 44 */ nullptr,  // built around a deployment address
    /* 45 */ u"Unknown error",
    /* 46 */
    u"An error occured while updating %s.\nYour local installation is possibly corrupted, would you like to try to "
    u"repair it?",
    /* 47 */ u"Configuration error",
    /* 48 */ nullptr,  // built around a deployment address
    /* 49 */ u"Security warning",
    /* 50 */ nullptr,
    /* 51 */ nullptr,
    /* 52 */ u"You are still using a 32Bit operating system.\nThis application requires a 64Bit system to run.",
    /* 53 */ u"Incompatible 32Bit system detected.",
    /* 54 */
    u"An older version of Korvan tavrin ® is still running.\nShall we close the process to be able to continue with "
    u"the update?",
    /* 55 */ u"Update not possible",
    /* 56 */
    u"The running instance of Korvan tavrin ® could not be closed.\nPlease close the application manually and then "
    u"retry the update.",
    /* 57 */ u"Update not possible",
    /* 58 */ u"Privacy notice / Terms of use",
    /* 59 */ u"<a>Detailed privacy notice of %s</a>",
    /* 60 */ u"<a>Detailed privacy notice of Korvan GmbH</a>",
    /* 61 */ u"Start %s",
    /* 62 */ u"Quit",
    /* 63 */ u"Yes, I have read the above text.",
    /* 64 */ nullptr,  // built around a deployment address
    /* 65 */ nullptr,  // built around a deployment address
    /* 66 */ nullptr,  // built around a deployment address
    /* 67 */ u"The data folder cannot be used:\n%s\n\n%s",
    /* 68 */ u"No home folder is known: HOME is not an absolute path and the user database has none for this user.",
    /* 69 */ u"The disk that holds %s is full.\nPlease free some space on it and start again.",
    /* 70 */ u"Disk full",
    /* 71 */ u"Waiting for another launcher to finish its work in %s...",
    /* 72 */
    u"Another launcher, or a program it started, is still at work in %s.\nPlease try again once it has "
    u"finished.",
    /* 73 */ u"Launcher busy",
    /* 74 */
    u"The launcher cannot tell which folder it was started from, so it cannot find its own files.\nPlease start "
    u"it through its full path.",
    /* 75 */
    u"Programs cannot be run from the folder %s: its disk does not allow it.\nPlease allow running programs "
    u"there, or use a data folder on another disk, and start again.",
    /* 76 */ u"The folder %s belongs to the user %s.\nPlease start the launcher as that user.",
    /* 77 */
    u"Other users may change the folder %s (owner: %s): %s.\nPlease take their write access away, or use another "
    u"data folder (set XDG_DATA_HOME to it).",
    /* 78 */
    u"The new version was downloaded and checked, but it could not be moved into %s:\n%s\n\nPlease make sure that "
    u"this folder can be changed, then start again.",
    /* 79 */ u"Update not possible",
    /* 80 */
    u"The launcher cannot start a thread it needs (%s).\nThis user may have reached the system's limit of "
    u"processes: please close some programs and start again.",
    /* 81 */
    u"The download of %s was damaged: the downloaded archive failed its check and has been deleted.\nPlease start "
    u"again later. If this happens again, your network or a program on this computer (a firewall or a virus "
    u"scanner, say) may be changing downloads.",
    /* 82 */
    u"The settings file %s cannot be read (owner: %s; %s).\nThe launcher keeps it as it is and uses the default "
    u"settings in this run; changes to the settings are not saved in this run.\nTo use your settings again, make "
    u"the file readable for the user %s (for example: sudo chown %s and the file's path), then start again.",
    /* 83 */ u"Settings not read",
    /* 84 */
    u"The folder %s belongs to %s, an owner that may stand for a user this system cannot see (as on a network "
    u"share without user mapping, or outside a sandbox).\nPlease use another data folder: set XDG_DATA_HOME to a "
    u"folder of your own and start again.",
    /* 85 */
    u"The folder %s belongs to the user %s.\nPlease use a data folder of your own (set XDG_DATA_HOME to it), or "
    u"start the launcher as that user.",
    /* 86 */
    u"The link %s belongs to the user %s, who may change where it leads: the folder that holds it lets other users "
    u"add entries.\nPlease have the link removed (its owner or root can), or use another data folder (set "
    u"XDG_DATA_HOME to it).",
    /* 87 */ u"every user may write in it; its owner or root can take that away with chmod o-w",
    /* 88 */
    u"the group %s, which other users belong to, may write in it; its owner or root can take that away with chmod "
    u"g-w, or give the folder a group of its own (chgrp)",
    /* 89 */
    u"an entry of its access list lets the user %s write in it; its owner or root can remove that entry with "
    u"setfacl -x u:%s",
    /* 90 */
    u"an entry of its access list lets the group %s, which other users belong to, write in it; its owner or root "
    u"can remove that entry with setfacl -x g:%s",
    /* 91 */
    u"Without /proc the launcher cannot tell whether it runs in a sandbox, where this owner would stand for users "
    u"that the sandbox does not show.",
    /* 92 */
    u"The folder %s, left by an earlier update, belongs to the user %s, so this user cannot remove it.\nThe update "
    u"went on without it. Please have that user or an administrator remove the folder.",
    /* 93 */
    u"The new version was downloaded and checked, but it could not be moved into %s, which belongs to the user "
    u"%s:\n%s\n\nThe installed version is started. Please have that user or an administrator give this folder "
    u"to you, then start again.",
    /* 94 */ u"The display %s gives no answer within %d seconds: the launcher goes on without a window.",
    /* 95 */ u"The log file cannot be shown.\nYou find it at:\n%s",
    /* 96 */ u"Log file",
    /* 97 */
    u"Other users may change %d of the folders and links on its way or in it. Once all of them are changed as "
    u"said below, start again; or use another data folder (set XDG_DATA_HOME to it).",
    /* 98 */ u"Every user may write in %s.\nTheir owner or root can take that away with: %s",
    /* 99 */
    u"The group %s, which other users belong to, may write in %s.\nTheir owner or root can take that away with: %s "
    u"(or give them a group of their own with chgrp)",
    /* 100 */
    u"Entries of their access lists let the user %s write in %s.\nTheir owner or root can remove them with: %s",
    /* 101 */
    u"Entries of their access lists let the group %s, which other users belong to, write in %s.\nTheir owner or "
    u"root can remove them with: %s",
    /* 102 */ u"and %d more (standard error lists them all)",
    /* 103 */
    u"The folder %s is a file system that the user %s mounted: that user decides what it holds and where writes "
    u"there go, whatever owners it shows.\nPlease use a data folder outside it (set XDG_DATA_HOME to it), or have "
    u"that user or root unmount it.",
    /* 104 */
    u"The folder %s lies on a FUSE file system, and the launcher cannot tell who mounted it (that needs the mount "
    u"table in /proc): another user would decide what it holds, whatever owners it shows.\nPlease use a data "
    u"folder outside it (set XDG_DATA_HOME to it), or start the launcher where /proc is mounted.",
    /* 105 */
    u"The link %s leads to %s, in the folder %s, where other users may add entries of their own; the launcher makes "
    u"its folders beside the one the link leads to.\nPlease make a folder of your own there (for example: mkdir -m "
    u"755 %s), move %s into it and let the link lead there.",
    /* 106 */
    u"The folder %s is a file system that a user outside this sandbox mounted (user id %s there): that user decides "
    u"what it holds and where writes there go, whatever owners it shows.\nPlease use a data folder outside it (set "
    u"XDG_DATA_HOME to it).",
    /* 107 */
    u"The settings file %s cannot be read (owner: %s; %s).\nThe launcher keeps it as it is and uses the default "
    u"settings in this run; changes to the settings are not saved in this run.\nTo use your settings again, make "
    u"the file readable for yourself (for example: chmod u+rw %s), then start again.",
    /* 108 */
    u"The settings file %s cannot be read (owner: %s; it is %s, not a file).\nThe launcher leaves it as it is and "
    u"uses the default settings in this run; changes to the settings are not saved in this run.\nTo use your "
    u"settings again, remove it or put your settings file in its place, then start again.",
    /* 109 */ u"a folder",
    /* 110 */ u"a named pipe",
    /* 111 */ u"a device or a socket",
    /* 112 */ u"The Wayland display %s gives no answer within %d seconds: the launcher goes on without a window.",
    /* 113 */ u"The display %s refuses the connection (%s): the launcher goes on without a window.",
    /* 114 */ u"The window cannot be opened on the display %s: the launcher goes on without a window.",
};

// Same length and slot order as EnglishTexts: a text added to one table needs its counterpart at
// the same index here, or a German run shows a neighbouring text. Slots given no initializer are
// null.
const char16_t* const GermanTexts[LocalizedTextCount] = {
    /* 0 */ u"Benutzername",
    /* 1 */ u"Passwort",
    /* 2 */ u"Abbrechen",
    /* 3 */ u"Entfernen",
    /* 4 */ u"Speichern",
    /* 5 */ u"Sprache",
    /* 6 */ u"Proxy-Authentifizierung",
    /* 7 */
    u"Der folgende Proxyserver erfordert Authentifizierungsdaten:\n%s\n\nBitte geben Sie Benutzername und Passwort "
    u"ein.",
    /* 8 */ u"Anmeldeinformationen speichern",
    /* 9 */ u"%s - Einstellungen",
    /* 10 */ u"Keinen Proxyserver verwenden",
    /* 11 */ u"Systemeinstellungen (automatisch)",
    /* 12 */ u"Benutzerdefinierte Einstellungen",
    /* 13 */ u"Konfigurationsskript verwenden (*.pac)",
    /* 14 */ u"Cache Verzeichnis",
    /* 15 */ u"Die Netzwerkeinstellungen werden überprüft...",
    /* 16 */ u"Es wird nach Updates gesucht...",
    /* 17 */ u"Ein Softwareupdate wird heruntergeladen...",
    /* 18 */ u"Es wird nach Updates für den %s Client gesucht...",
    /* 19 */ u"Eine neue Version von %s steht zur Verfügung und wird nun heruntergeladen...",
    /* 20 */ u"%s wird für den Start vorbereitet...",
    /* 21 */ u"%s wird nun gestartet.",
    /* 22 */ u"Bitte wählen Sie die Anwendung, die gestartet werden soll.",
    /* 23 */
    u"Es konnte keine Verbindung ins Internet aufgebaut werden.\nMöchten Sie die Netwerkeinstellungen anpassen?",
    /* 24 */ u"Netzwerkfehler",
    /* 25 */
    u"Ihre Netzwerkeinstellungen lassen eine Verbindung ins Internet zu, jedoch blockiert Ihre Firewall teilweise den "
    u"Datenaustausch.\nMöchten Sie die Netwerkeinstellungen anpassen?",
    /* 26 */ u"Netzwerktest",
    /* 27 */
    u"Beim automatischen Aktualisieren der Software ist ein Fehler aufgetreten.\nBitte laden Sie die aktuellste "
    u"Version der Software manuell herunter.\nWollen Sie die Downloadseite direkt öffnen?",
    /* 28 */ u"Updatefehler",
    /* 29 */ u"%s konnte nicht gestartet werden.\nWollen Sie es erneut probieren?",
    /* 30 */ u"%s konnte nicht gestartet werden, die Installation ist beschädigt.",
    /* 31 */ u"Startfehler",
    /* 32 */
    u"%s konnte nicht erfolgreich entpackt werden. Bitte prüfen Sie ob...\n...genügend Speicherplatz auf dem Laufwerk "
    u"vorhanden ist.\n...die Anwendung Schreibzugriff auf den lokalen AppData Ordner hat.\n...der Download und das "
    u"Entpacken von Archiven, sowie das Ausführen von darin enthaltenen Dateien(7zip.exe, tavrin, etc.) genehmigt "
    u"ist.\n...Ihre Firewall die ausführbaren Dateien fälschlicherweise in Quarantäne verschoben hat.",
    /* 33 */ u"Konfigurationsfehler",
    /* 34 */
    u"Die Netzwerkeinstellungen sind für Administratoren gedacht.\nMöchten Sie jetzt wirklich das "
    u"Netzwerkeinstellungen-Fenster öffnen?",
    /* 35 */ u"Expertenmodus aktivieren?",
    /* 36 */ u"Sie müssen einen Proxy Host und Port angeben.",
    /* 37 */ u"Eingabe Fehler",
    /* 38 */ u"Keine URL für das Konfigurationsskript (.pac Datei) angegeben.",
    /* 39 */ u"Eingabe Fehler",
    /* 40 */ u"Der Poxy-Server hat die Weiterleitung verweigert.",
    /* 41 */ u"Proxy Fehler",
    /* 42 */ nullptr,  // built around a deployment address
    /* 43 */ u"Allgemeiner Download Fehler",
    /* 44 */ nullptr,  // built around a deployment address
    /* 45 */ u"Unbekannter Fehler",
    /* 46 */
    u"Beim aktualisieren von %s ist ein Fehler aufgetreten.\nMöglicherweiße ist die lokale Installation "
    u"beschädigt.\nSoll ein reparaturversuch durchgeführt werden?",
    /* 47 */ u"Konfigurationsfehler",
    /* 48 */ nullptr,  // built around a deployment address
    /* 49 */ u"Sicherheitswarnung",
    /* 50 */ nullptr,
    /* 51 */ nullptr,
    /* 52 */ u"Sie nutzen noch ein 32Bit Betriebssystem.\nDie Anwendung benötigt zum Start jedoch ein 64Bit System.",
    /* 53 */ u"Inkompatibles 32Bit System erkannt.",
    /* 54 */
    u"Eine ältere Version von Korvan tavrin ® wird derzeit noch ausgeführt.\nSoll der Prozess beendet werden um das "
    u"Update fortsetzen zu können?",
    /* 55 */ u"Update nicht möglich",
    /* 56 */
    u"Die laufende Instanz von Korvan tavrin ® konnte nicht beendet werden.\nBitte schließen Sie die Anwendung manuell "
    u"und starten dann den Updte vorgang erneut.",
    /* 57 */ u"Update nicht möglich",
    /* 58 */ u"Datenschutzerklärung / Nutzungsbedingungen",
    /* 59 */ u"<a>Ausführliche Datenschutzerklärung der %s</a>",
    /* 60 */ u"<a>Ausführliche Datenschutzerklärung der Korvan GmbH</a>",
    /* 61 */ u"%s starten",
    /* 62 */ u"Beenden",
    /* 63 */ u"Ja, ich habe den oben stehenden Text gelesen.",
    /* 64 */ nullptr,  // built around a deployment address
    /* 65 */ nullptr,  // built around a deployment address
    /* 66 */ nullptr,  // built around a deployment address
    /* 67 */ u"Der Datenordner kann nicht verwendet werden:\n%s\n\n%s",
    /* 68 */
    u"Es ist kein Home-Ordner bekannt: HOME ist kein absoluter Pfad und die Benutzerdatenbank nennt keinen für diesen "
    u"Benutzer.",
    /* 69 */ u"Das Laufwerk mit %s ist voll.\nBitte geben Sie dort Speicherplatz frei und starten Sie erneut.",
    /* 70 */ u"Laufwerk voll",
    /* 71 */ u"Ein anderer Launcher arbeitet noch in %s, bitte warten...",
    /* 72 */
    u"Ein anderer Launcher oder ein von ihm gestartetes Programm arbeitet noch in %s.\nBitte versuchen Sie es "
    u"erneut, sobald er fertig ist.",
    /* 73 */ u"Launcher beschäftigt",
    /* 74 */
    u"Der Launcher kann nicht feststellen, aus welchem Ordner er gestartet wurde, und findet daher seine eigenen "
    u"Dateien nicht.\nBitte starten Sie ihn über seinen vollständigen Pfad.",
    /* 75 */
    u"Aus dem Ordner %s können keine Programme ausgeführt werden: sein Laufwerk erlaubt es nicht.\nBitte "
    u"erlauben Sie dort das Ausführen von Programmen oder verwenden Sie einen Datenordner auf einem anderen "
    u"Laufwerk und starten Sie erneut.",
    /* 76 */ u"Der Ordner %s gehört dem Benutzer %s.\nBitte starten Sie den Launcher als dieser Benutzer.",
    /* 77 */
    u"Andere Benutzer können den Ordner %s ändern (Besitzer: %s): %s.\nBitte entziehen Sie ihnen das Schreibrecht "
    u"oder verwenden Sie einen anderen Datenordner (setzen Sie XDG_DATA_HOME darauf).",
    /* 78 */
    u"Die neue Version wurde heruntergeladen und geprüft, konnte aber nicht nach %s verschoben werden:\n%s\n\n"
    u"Bitte stellen Sie sicher, dass dieser Ordner geändert werden kann, und starten Sie erneut.",
    /* 79 */ u"Update nicht möglich",
    /* 80 */
    u"Der Launcher kann einen benötigten Thread nicht starten (%s).\nDieser Benutzer hat vielleicht die Grenze des "
    u"Systems für Prozesse erreicht: Bitte schließen Sie einige Programme und starten Sie erneut.",
    /* 81 */
    u"Der Download von %s wurde beschädigt: das heruntergeladene Archiv hat die Prüfung nicht bestanden und wurde "
    u"gelöscht.\nBitte starten Sie später erneut. Geschieht das wieder, verändert vielleicht Ihr Netzwerk oder ein "
    u"Programm auf diesem Computer (etwa eine Firewall oder ein Virenscanner) Downloads.",
    /* 82 */
    u"Die Einstellungsdatei %s kann nicht gelesen werden (Besitzer: %s; %s).\nDer Launcher lässt sie unverändert "
    u"und verwendet in diesem Lauf die Standardeinstellungen; Änderungen an den Einstellungen werden in diesem Lauf "
    u"nicht gespeichert.\nUm Ihre Einstellungen wieder zu verwenden, machen Sie die Datei für den Benutzer %s "
    u"lesbar (zum Beispiel: sudo chown %s und der Pfad der Datei) und starten Sie erneut.",
    /* 83 */ u"Einstellungen nicht gelesen",
    /* 84 */
    u"Der Ordner %s gehört %s, einem Besitzer, hinter dem ein Benutzer stehen kann, den dieses System nicht sieht "
    u"(wie auf einer Netzwerkfreigabe ohne Benutzerzuordnung oder außerhalb einer Sandbox).\nBitte verwenden Sie "
    u"einen anderen Datenordner: Setzen Sie XDG_DATA_HOME auf einen eigenen Ordner und starten Sie erneut.",
    /* 85 */
    u"Der Ordner %s gehört dem Benutzer %s.\nBitte verwenden Sie einen eigenen Datenordner (setzen Sie "
    u"XDG_DATA_HOME darauf) oder starten Sie den Launcher als dieser Benutzer.",
    /* 86 */
    u"Die Verknüpfung %s gehört dem Benutzer %s, der ändern kann, wohin sie führt: Der Ordner, der sie enthält, "
    u"lässt andere Benutzer Einträge anlegen.\nBitte lassen Sie die Verknüpfung entfernen (ihr Besitzer oder root "
    u"kann das) oder verwenden Sie einen anderen Datenordner (setzen Sie XDG_DATA_HOME darauf).",
    /* 87 */
    u"jeder Benutzer darf darin schreiben; sein Besitzer oder root kann das mit chmod o-w entziehen",
    /* 88 */
    u"die Gruppe %s, zu der weitere Benutzer gehören, darf darin schreiben; sein Besitzer oder root kann das mit "
    u"chmod g-w entziehen oder dem Ordner eine eigene Gruppe geben (chgrp)",
    /* 89 */
    u"ein Eintrag seiner Zugriffsliste erlaubt dem Benutzer %s, darin zu schreiben; sein Besitzer oder root kann "
    u"ihn mit setfacl -x u:%s entfernen",
    /* 90 */
    u"ein Eintrag seiner Zugriffsliste erlaubt der Gruppe %s, zu der weitere Benutzer gehören, darin zu schreiben; "
    u"sein Besitzer oder root kann ihn mit setfacl -x g:%s entfernen",
    /* 91 */
    u"Ohne /proc kann der Launcher nicht erkennen, ob er in einer Sandbox läuft, in der dieser Besitzer für Benutzer "
    u"stünde, die die Sandbox nicht zeigt.",
    /* 92 */
    u"Der Ordner %s, den ein früheres Update hinterlassen hat, gehört dem Benutzer %s, daher kann dieser Benutzer "
    u"ihn nicht entfernen.\nDas Update wurde ohne ihn fortgesetzt. Bitte lassen Sie den Ordner von diesem "
    u"Benutzer oder einem Administrator entfernen.",
    /* 93 */
    u"Die neue Version wurde heruntergeladen und geprüft, konnte aber nicht nach %s verschoben werden, das dem "
    u"Benutzer %s gehört:\n%s\n\nDie installierte Version wird gestartet. Bitte lassen Sie diesen Ordner von "
    u"diesem Benutzer oder einem Administrator Ihnen übergeben und starten Sie erneut.",
    /* 94 */ u"Die Anzeige %s antwortet nicht innerhalb von %d Sekunden: Der Launcher läuft ohne Fenster weiter.",
    /* 95 */ u"Die Logdatei kann nicht angezeigt werden.\nSie finden sie unter:\n%s",
    /* 96 */ u"Logdatei",
    /* 97 */
    u"Andere Benutzer können %d der Ordner und Verknüpfungen auf seinem Weg oder darin ändern. Sobald alle wie "
    u"unten genannt geändert sind, starten Sie erneut; oder verwenden Sie einen anderen Datenordner (setzen Sie "
    u"XDG_DATA_HOME darauf).",
    /* 98 */ u"Jeder Benutzer darf in %s schreiben.\nIhr Besitzer oder root kann das entziehen mit: %s",
    /* 99 */
    u"Die Gruppe %s, zu der weitere Benutzer gehören, darf in %s schreiben.\nIhr Besitzer oder root kann das "
    u"entziehen mit: %s (oder ihnen mit chgrp eine eigene Gruppe geben)",
    /* 100 */
    u"Einträge ihrer Zugriffslisten erlauben dem Benutzer %s, in %s zu schreiben.\nIhr Besitzer oder root kann sie "
    u"entfernen mit: %s",
    /* 101 */
    u"Einträge ihrer Zugriffslisten erlauben der Gruppe %s, zu der weitere Benutzer gehören, in %s zu schreiben."
    u"\nIhr Besitzer oder root kann sie entfernen mit: %s",
    /* 102 */ u"und %d weitere (die Standardfehlerausgabe nennt alle)",
    /* 103 */
    u"Der Ordner %s ist ein Dateisystem, das der Benutzer %s eingehängt hat: Dieser Benutzer bestimmt, was es "
    u"enthält und wohin Schreibzugriffe dort gehen, welche Besitzer es auch zeigt.\nBitte verwenden Sie einen "
    u"Datenordner außerhalb davon (setzen Sie XDG_DATA_HOME darauf) oder lassen Sie es von diesem Benutzer oder "
    u"root aushängen.",
    /* 104 */
    u"Der Ordner %s liegt auf einem FUSE-Dateisystem, und der Launcher kann nicht erkennen, wer es eingehängt hat "
    u"(dazu braucht er die Einhängetabelle in /proc): Ein anderer Benutzer bestimmte, was es enthält, welche "
    u"Besitzer es auch zeigt.\nBitte verwenden Sie einen Datenordner außerhalb davon (setzen Sie XDG_DATA_HOME "
    u"darauf) oder starten Sie den Launcher dort, wo /proc eingehängt ist.",
    /* 105 */
    u"Die Verknüpfung %s führt zu %s im Ordner %s, in dem andere Benutzer eigene Einträge anlegen können; der "
    u"Launcher legt seine Ordner neben dem an, zu dem die Verknüpfung führt.\nBitte legen Sie dort einen eigenen "
    u"Ordner an (zum Beispiel: mkdir -m 755 %s), verschieben Sie %s hinein und lassen Sie die Verknüpfung dorthin "
    u"führen.",
    /* 106 */
    u"Der Ordner %s ist ein Dateisystem, das ein Benutzer außerhalb dieser Sandbox eingehängt hat (dort "
    u"Benutzerkennung %s): Dieser Benutzer bestimmt, was es enthält und wohin Schreibzugriffe dort gehen, welche "
    u"Besitzer es auch zeigt.\nBitte verwenden Sie einen Datenordner außerhalb davon (setzen Sie XDG_DATA_HOME "
    u"darauf).",
    /* 107 */
    u"Die Einstellungsdatei %s kann nicht gelesen werden (Besitzer: %s; %s).\nDer Launcher lässt sie unverändert "
    u"und verwendet in diesem Lauf die Standardeinstellungen; Änderungen an den Einstellungen werden in diesem Lauf "
    u"nicht gespeichert.\nUm Ihre Einstellungen wieder zu verwenden, machen Sie die Datei für sich lesbar (zum "
    u"Beispiel: chmod u+rw %s) und starten Sie erneut.",
    /* 108 */
    u"Die Einstellungsdatei %s kann nicht gelesen werden (Besitzer: %s; sie ist %s, keine Datei).\nDer Launcher "
    u"lässt sie unverändert und verwendet in diesem Lauf die Standardeinstellungen; Änderungen an den "
    u"Einstellungen werden in diesem Lauf nicht gespeichert.\nUm Ihre Einstellungen wieder zu verwenden, entfernen "
    u"Sie sie oder legen Sie Ihre Einstellungsdatei an ihre Stelle und starten Sie erneut.",
    /* 109 */ u"ein Ordner",
    /* 110 */ u"eine benannte Pipe",
    /* 111 */ u"ein Gerät oder ein Socket",
    /* 112 */
    u"Die Wayland-Anzeige %s antwortet nicht innerhalb von %d Sekunden: Der Launcher läuft ohne Fenster weiter.",
    /* 113 */ u"Die Anzeige %s lehnt die Verbindung ab (%s): Der Launcher läuft ohne Fenster weiter.",
    /* 114 */ u"Das Fenster kann auf der Anzeige %s nicht geöffnet werden: Der Launcher läuft ohne Fenster weiter.",
};

// Texts built around deployment addresses, one set per language.
struct AddressTexts {
    // PointSlots stores this string's c_str() in LocalizedTexts. Reassigning the string, as the
    // next load of the same language does, may move its storage, so a pointer taken earlier must
    // not be used after that.
    std::u16string Download;      // 42
    std::u16string Crash;         // 44
    std::u16string Security;      // 48
    std::u16string MakerPrivacy;  // 64
    std::u16string Survey;        // 65
    std::u16string Privacy;       // 66
};

// Kept at file scope, one object per language, so the composed strings outlive the loader call
// that fills them. Switching to the other language leaves these strings in place; only the slots
// change.
AddressTexts EnglishAddressTexts;
AddressTexts GermanAddressTexts;
// Per-slot cache for GetFormattedText: a slot is empty until the first call for that index and is
// emptied by FreeLocalization. InitLocalization calls FreeLocalization first, so a language switch
// does not return texts of the old language.
std::unique_ptr<char16_t[]> FormattedTexts[LocalizedTextCount];
// The loaders set only ResourceQuitButton and ResourcePrivacyNotice; every other index reads 0, as
// do these two before any loader runs.
int ResourceIds[LocalizedResourceIdCount] = {};
// Zero until a loader runs, then LanguageEnglish or LanguageGerman; GetLanguage returns it as is.
int Language = 0;

// Converts in two calls to Platform::Utf8ToUtf16. The first call, with no output buffer and size
// 0, gives the number of UTF-16 units used to size the result. The second writes into the string's
// own storage. The UTF-8 length comes from text.Length, not from a terminator.
std::u16string Wide(const String& text)
{
    const char* utf8 = text.CStr();
    size_t length = text.Length;
    // The string is filled with zero units up to the reported size, so the second call has storage
    // to write over.
    std::u16string out(Platform::Utf8ToUtf16(utf8, length, nullptr, 0), u'\0');
    // Passing out.size() caps the write at the length the first call reported.
    Platform::Utf8ToUtf16(utf8, length, out.data(), out.size());
    return out;
}

// The loop copies every pointer of the fixed table, which writes null into the six composed slots.
// The six assignments must come after the loop, or those slots would stay null; slot 42, for
// example, first gets null from the table, then composed.Download.c_str(). The pointers refer into
// the AddressTexts object passed in, so that object must outlive their use.
void PointSlots(const char16_t* const* texts, AddressTexts& composed)
{
    for (int i = 0; i < LocalizedTextCount; ++i) LocalizedTexts[i] = texts[i];
    LocalizedTexts[TextDownloadFailed] = composed.Download.c_str();
    LocalizedTexts[TextCrashReport] = composed.Crash.c_str();
    LocalizedTexts[TextSecurityCheckFailed] = composed.Security.c_str();
    LocalizedTexts[TextMakerPrivacyPage] = composed.MakerPrivacy.c_str();
    LocalizedTexts[TextSurveyPage] = composed.Survey.c_str();
    LocalizedTexts[TextPrivacyPage] = composed.Privacy.c_str();
}

}  // namespace

// Composes the English deployment texts from GetDeployment(), records the language, switches the
// button language and points the slots. Call it through InitLocalization so that FormattedTexts is
// cleared first; otherwise GetFormattedText may still return texts cached in the earlier language.
void LoadEnglishTexts()
{
    const Deployment& deployment = GetDeployment();
    std::u16string support = Wide(deployment.SupportEmail);
    AddressTexts& t = EnglishAddressTexts;
    // The support address, converted once and reused by three texts, is appended at the end here
    // and in the crash text, and set in mid-sentence in the security text.
    t.Download =
        u"An error occured while downloading.\nWould you like to see the log file for further information?\n"
        u"If you need further support, please send the content of the log file to the following email address: " +
        support;
    // The dump file name is fixed in the text; only the address varies with the deployment.
    t.Crash = u"An error occured while executng the application, an error report has been saved to the file "
              u"'Korvan_tavrin_report.dmp' on your Desktop. If you would like to support us in improvong this "
              u"application, please send this file to the following address : " +
        support;
    t.Security = u"The security check for the software failed.\nPlease contact " + support +
        u" or your local administrator.\n\nContinue anyway (not recommended)?";
    t.MakerPrivacy = u"https://" + Wide(deployment.MakerWebHost) + u"/en/privacy-policy/";
    t.Survey = Wide(deployment.CustomerSurveyPageEn);
    t.Privacy = Wide(deployment.CustomerPrivacyPageEn);
    Language = LanguageEnglish;
    Ui::SetButtonLanguage(Ui::ButtonLanguage::English);
    // Runs only after the composed strings are final, since PointSlots takes their c_str(), and
    // any later change to them could move their storage.
    PointSlots(EnglishTexts, t);
    // Resource ids are chosen per language, like the texts, and are set on every load.
    ResourceIds[ResourceQuitButton] = QuitButtonEnglishResourceId;
    ResourceIds[ResourcePrivacyNotice] = PrivacyNoticeEnglishResourceId;
}

// Same steps as LoadEnglishTexts, with the German texts, GermanTexts, the German button language
// and the German resource ids. The survey and privacy pages come from the deployment's De fields.
void LoadGermanTexts()
{
    const Deployment& deployment = GetDeployment();
    std::u16string support = Wide(deployment.SupportEmail);
    AddressTexts& t = GermanAddressTexts;
    t.Download =
        u"Beim Download ist ein Fehler aufgetreten.\nMöchten Sie die Logdatei einsehen um weitere Informationen "
        u"zu erhalten?\nWenn Sie weitere Unterstützung benötigen, senden Sie den Inhalt der Logdatei bitte per "
        u"Email an folgende Adresse: " +
        support;
    t.Crash = u"Beim Ausführen des Programms ist leider ein Fehler aufgetreten, ein Fehlerbericht wurde in der Datei "
              u"'Korvan_tavrin_report.dmp' auf ihrem Desktop gespeichert. Wenn Sie zur Verbesserung dieses Programms "
              u"beitragen möchten, senden sie diese Datei bitte per Email an folgende Adresse: " +
        support;
    t.Security = u"Die Sicherheitsüberprüfung der Software ist fehgeschlagen.\nBitte wenden Sie sich an " + support +
        u" bzw. ihren lokalen Administrator.\n\nWollen Sie dennoch fortfahren (nicht empfohlen)?";
    // Unlike the English page, this path carries no language prefix.
    t.MakerPrivacy = u"https://" + Wide(deployment.MakerWebHost) + u"/datenschutzerklaerung/";
    t.Survey = Wide(deployment.CustomerSurveyPageDe);
    t.Privacy = Wide(deployment.CustomerPrivacyPageDe);
    Language = LanguageGerman;
    Ui::SetButtonLanguage(Ui::ButtonLanguage::German);
    PointSlots(GermanTexts, t);
    ResourceIds[ResourceQuitButton] = QuitButtonGermanResourceId;
    ResourceIds[ResourcePrivacyNotice] = PrivacyNoticeGermanResourceId;
}

// FreeLocalization runs first so that GetFormattedText cannot return a text cached in the previous
// language. Only LanguageGerman selects German; every other value, unknown ones included, gives
// English. Calling this again with the same language recomposes the strings and repoints the
// slots.
void InitLocalization(int language)
{
    FreeLocalization();
    if (language == LanguageGerman) {
        Log("Init localization: german\n");
        LoadGermanTexts();
    } else {
        Log("Init localization: english\n");
        LoadEnglishTexts();
    }
}

// Returns the slot as is: null before InitLocalization and for slots the tables leave null, such
// as 50 and 51. The index is not checked and must lie in 0 to LocalizedTextCount - 1.
const char16_t* GetLocalizedText(int index)
{
    return LocalizedTexts[index];
}

// Copies the format unit by unit: the first %s becomes the argument (nothing when the argument is
// null), any later %s stays as written, %% becomes one %, and every other unit is copied. A null
// format gives an empty string. For example, u"%s - Options" with u"Pellant" gives u"Pellant -
// Options", and u"%s or %s" with u"A" gives u"A or %s".
std::u16string FormatText(const char16_t* format, const char16_t* argument)
{
    std::u16string out;
    // printf with the argument as the only one: "%s" takes it, "%%" gives '%'.
    bool used = false;
    for (const char16_t* p = format ? format : u""; *p; ++p) {
        // Reading p[1] stays in bounds even at the last unit, because p[1] is then the terminator,
        // which matches neither 's' nor '%', so a trailing % is copied by the else branch.
        if (p[0] == u'%' && p[1] == u's' && !used) {
            if (argument) out += argument;
            used = true;
            // Moves onto the 's'; the loop's own increment then steps past it.
            ++p;
        } else if (p[0] == u'%' && p[1] == u'%') {
            out += u'%';
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// The cache is keyed by index only: once a slot is formatted, later calls return the same text
// whatever argument they pass, until FreeLocalization. For example, formatting text 9 with u"A"
// caches u"A - Options", and a second call with u"B" still returns u"A - Options". The returned
// pointer is owned here and stays valid until FreeLocalization or InitLocalization. The index is
// not checked.
const char16_t* GetFormattedText(int index, const char16_t* argument)
{
    if (FormattedTexts[index]) return FormattedTexts[index].get();
    // A null slot (50, 51, or any slot before InitLocalization) formats as an empty string,
    // because FormatText reads a null format as empty.
    std::u16string text = FormatText(LocalizedTexts[index], argument);
    // One unit longer than the text, so the copy from c_str() takes the terminating zero along.
    auto buffer = std::make_unique<char16_t[]>(text.size() + 1);
    std::char_traits<char16_t>::copy(buffer.get(), text.c_str(), text.size() + 1);
    // Stored before returning, so the pointer handed out is the one the cache owns.
    FormattedTexts[index] = std::move(buffer);
    return FormattedTexts[index].get();
}

// Returns 0 for indices no loader sets and for every index before any loader has run; the index is
// not checked.
int GetLocalizedResourceId(int index)
{
    return ResourceIds[index];
}

int GetLanguage()
{
    return Language;
}

// Frees only the formatted copies: LocalizedTexts and the composed strings stay as they are, so
// GetLocalizedText keeps working. Pointers returned earlier by GetFormattedText must not be used
// after this.
void FreeLocalization()
{
    // Resetting each unique_ptr frees its buffer and leaves the slot empty, so the next
    // GetFormattedText for that index formats anew with its own argument.
    for (auto& text : FormattedTexts) text.reset();
}
