#pragma once
// The launcher's user-visible texts: one table of numbered texts, switched as a
// whole between the English and the German set. Slots 50 and 51 stay null.
// The table is written on the UI thread only, at start-up and by the
// privacy-notice dialog; any thread may read slots while no task runs a switch.
#include <cstdint>

inline constexpr int LocalizedTextCount = 67;
inline constexpr int LocalizedResourceIdCount = 4;
inline constexpr int LanguageEnglish = 1;
inline constexpr int LanguageGerman = 2;

extern const char16_t* LocalizedTexts[LocalizedTextCount];

// 2 selects German, any other value English. Empties the formatted-text cache
// first. The texts that carry deployment addresses are built from the
// deployment loaded at the time of the call.
void InitLocalization(int language);
void LoadEnglishTexts();
void LoadGermanTexts();

// No range check: an index outside 0 to 66 is the caller's error.
const char16_t* GetLocalizedText(int index);
// The text with its "%s" replaced by argument, built once per index and
// language: later calls return the first result whatever their argument.
// UI thread only.
const char16_t* GetFormattedText(int index, const char16_t* argument);
// Slot 1: the quit button's picture; slot 3: the privacy notice; 0 and 2 stay 0.
int GetLocalizedResourceId(int index);
int GetLanguage();
// Frees the formatted texts; the slots keep pointing at the constant texts.
void FreeLocalization();
