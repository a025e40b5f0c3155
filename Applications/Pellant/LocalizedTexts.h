#pragma once
// The launcher's user-visible texts: one table of numbered texts, switched as a
// whole between the English and the German set. Slots 50 and 51 stay null.
// The table is written on the UI thread only, at start-up and by the
// privacy-notice dialog; any thread may read slots while no task runs a switch.
#include <cstdint>
#include <string>

inline constexpr int LocalizedTextCount = 115;
inline constexpr int LocalizedResourceIdCount = 4;
inline constexpr int LanguageEnglish = 1;
inline constexpr int LanguageGerman = 2;
// Chosen only in the privacy-notice dialog: the Chinese notice, with the English texts.
inline constexpr int LanguageChinese = 3;

extern const char16_t* LocalizedTexts[LocalizedTextCount];

// The table's slots by what they hold; the numbers are the table's own and never change.
// Slots 50 and 51 have no name: they stay null, as 97 to 104 do so far. "Formatted" texts take one argument
// through GetFormattedText.
enum LocalizedTextId : int {
    TextUserNameLabel = 0,
    TextPasswordLabel = 1,
    TextCancel = 2,
    TextDelete = 3,
    TextSave = 4,
    TextLanguage = 5,
    TextProxyAuthTitle = 6,
    TextProxyAuthPrompt = 7,  // its "%s" takes the proxy's name in the credentials dialog
    TextSaveCredentials = 8,
    TextOptionsTitle = 9,  // formatted
    TextNoProxy = 10,
    TextSystemProxy = 11,
    TextCustomProxy = 12,
    TextScriptProxy = 13,
    TextCacheFolder = 14,
    TextCheckingNetwork = 15,
    TextSearchingUpdates = 16,
    TextDownloadingUpdate = 17,
    TextSearchingClientUpdates = 18,  // formatted
    TextDownloadingClient = 19,       // formatted
    TextPreparingClient = 20,         // formatted
    TextStartingClient = 21,          // formatted
    TextChooseApplication = 22,       // never shown
    TextNoConnection = 23,
    TextNetworkError = 24,
    TextFirewallBlocks = 25,  // never shown
    TextNetworkTest = 26,     // never shown
    TextUpdateFailed = 27,
    TextUpdateError = 28,
    TextStartFailedRetry = 29,   // formatted
    TextStartFailedBroken = 30,  // formatted
    TextStartError = 31,
    TextExtractionFailed = 32,  // formatted
    TextExtractionError = 33,
    TextExpertModeQuestion = 34,
    TextExpertModeCaption = 35,
    TextProxyHostMissing = 36,
    TextProxyHostInputError = 37,
    TextScriptUrlMissing = 38,
    TextScriptUrlInputError = 39,
    TextProxyRefused = 40,
    TextProxyError = 41,
    TextDownloadFailed = 42,
    TextDownloadError = 43,
    TextCrashReport = 44,
    TextUnknownError = 45,
    TextRepairQuestion = 46,  // formatted
    TextRepairCaption = 47,
    TextSecurityCheckFailed = 48,
    TextSecurityWarning = 49,
    TextSystem32Bit = 52,         // never shown
    TextSystem32BitCaption = 53,  // never shown
    TextClientRunning = 54,
    TextClientRunningCaption = 55,
    TextClientNotEnded = 56,
    TextClientNotEndedCaption = 57,
    TextPrivacyTitle = 58,
    TextCompanyPrivacyLink = 59,  // formatted
    TextMakerPrivacyLink = 60,
    TextStartProduct = 61,  // formatted
    TextQuit = 62,
    TextReadConfirmation = 63,
    TextMakerPrivacyPage = 64,
    TextSurveyPage = 65,          // never shown
    TextPrivacyPage = 66,         // never shown
    TextDataFolderUnusable = 67,  // printf format: the folder, then the reason
    TextNoHomeFolder = 68,        // the reason when no home folder is known
    TextDiskFull = 69,            // its "%s" takes the folder on the full disk
    TextDiskFullCaption = 70,
    TextWaitingForInstallFolder = 71,  // formatted with the install folder
    TextInstallFolderBusy = 72,        // formatted with the install folder
    TextInstallFolderBusyCaption = 73,
    TextOwnFolderUnknown = 74,
    TextNoProgramsFolder = 75,       // its "%s" takes the folder that runs no programs
    TextFolderOfAnotherUser = 76,    // formatted with the folder and its owner (a root run)
    TextFolderOthersMayChange = 77,  // formatted with the folder, its owner and who else may change it
    TextClientNotPlaced = 78,        // printf format: the client's folder, then the reason
    TextClientNotPlacedCaption = 79,
    TextNoThread = 80,         // printf format: the reason
    TextDownloadDamaged = 81,  // formatted
    // printf format: the settings file, its owner, the reason, then this user twice
    TextSettingsUnreadable = 82,
    TextSettingsUnreadableCaption = 83,
    // Printf formats: the folder and its owner, who may stand for a user nobody here can be.
    TextFolderOfUnmappedUser = 84,
    TextFolderOfOtherUser = 85,  // printf format: the folder and its owner (a run of another user)
    TextLinkOfAnotherUser = 86,  // printf format: the link and its owner
    // Who else may change a folder, for TextFolderOthersMayChange: printf formats that take the
    // user or group twice, where they name one.
    TextEveryoneMayWrite = 87,
    TextGroupMayWrite = 88,
    TextAclUserMayWrite = 89,
    TextAclGroupMayWrite = 90,
    // Said besides when the owner named is the overflow id and /proc is missing.
    TextNamespaceUnknown = 91,
    TextWorkFolderOfAnotherUser = 92,    // printf format: the folder, then its owner
    TextClientFolderOfAnotherUser = 93,  // printf format: the client's folder, its owner, the reason
    TextDisplaySilent = 94,              // printf format: the display, then the seconds waited
    TextLogNotOpened = 95,               // printf format: the log file's path
    TextLogNotOpenedCaption = 96,
    // A data folder that several entries make unusable: the reason starts with this text,
    // which takes their number (printf format).
    TextSeveralForeignEntries = 97,
    // Folders that others may write in, by who may: printf formats that take the user or group
    // where they name one, then the folders, then the command that takes it away.
    TextEveryoneMayWriteIn = 98,
    TextGroupMayWriteIn = 99,
    TextAclUserMayWriteIn = 100,
    TextAclGroupMayWriteIn = 101,
    TextAndMore = 102,               // printf format: how many more
    TextMountOfOtherUser = 103,      // printf format: the mount point, then the user who mounted it
    TextMountOfUnknownUser = 104,    // printf format: the folder
    TextLinkIntoSharedFolder = 105,  // printf format: the link, its folder, the shared folder, a new folder, its folder
    TextMountOutsideNamespace = 106,  // printf format: the mount point, then the user id outside
    // Printf formats: the settings file, its owner, the reason, then the file again.
    TextOwnSettingsUnreadable = 107,
    // Printf format: the settings file, its owner, then one of the three below.
    TextSettingsNotAFile = 108,
    TextSettingsAreFolder = 109,
    TextSettingsArePipe = 110,
    TextSettingsAreDevice = 111,
    TextWaylandDisplaySilent = 112,  // printf format: the Wayland socket, then the seconds waited
    TextDisplayRefused = 113,        // printf format: the display, then the server's reason
    TextWindowNotOpened = 114,       // printf format: the display
};

// The resource-id slots that hold an id.
enum LocalizedResourceId : int {
    ResourceQuitButton = 1,     // the main dialog's quit button picture
    ResourcePrivacyNotice = 3,  // the privacy notice text
};

// 2 selects German, any other value English. Empties the formatted-text cache
// first. The texts that carry deployment addresses are built from the
// deployment loaded at the time of the call.
void InitLocalization(int language);
void LoadEnglishTexts();
void LoadGermanTexts();

// No range check: an index outside the table is the caller's error.
const char16_t* GetLocalizedText(int index);
// format with its first "%s" replaced by argument (null: nothing) and each "%%"
// by '%'. Any thread.
std::u16string FormatText(const char16_t* format, const char16_t* argument);
// The text with its "%s" replaced by argument, built once per index and
// language: later calls return the first result whatever their argument.
// UI thread only.
const char16_t* GetFormattedText(int index, const char16_t* argument);
// Slot 1: the quit button's picture; slot 3: the privacy notice; 0 and 2 stay 0.
int GetLocalizedResourceId(int index);
int GetLanguage();
// Frees the formatted texts; the slots keep pointing at the constant texts.
void FreeLocalization();
