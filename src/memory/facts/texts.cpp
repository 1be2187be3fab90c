/*
 * Holds the two fixed text tables, English and Russian, and picks one by language code; Facts and
 * Builder fill their "{}" formats at run time.
 */
#include "memory/facts/texts.h"

namespace navri::memory::facts {

// The count and order of "{}" in each entry must match what callers pass: Read gets file then line
// count, LookedIn tool then folder, Declined and Failed an already formatted EditOf, WriteOf or
// CommandOf, ToolNote tool then lines; a mismatch throws at run time.
const Texts kRussianTexts{
    .Read = "прочитан {} ({} строк)",
    .Changed = "изменён {}",
    .Written = "создан/записан {}",
    .Ran = "выполнено: {}",
    .LookedIn = "{} в {}",
    .Project = "проект",
    .Fixed = "исправлен {}",
    .Declined = "отклонено пользователем: {}",
    .Failed = "не удалось: {}",
    .EditOf = "изменение {}",
    .WriteOf = "запись {}",
    .CommandOf = "команда {}",
    .Acknowledged = "Принято.",
    .PreviousContext = "[Предыдущий контекст]\n",
    .OverviewPrefix = "[Обзор собранных данных]\n",
    .ToolNote = "[{}: результат ~{} строк, данные использованы в ответе выше]",
};

const Texts kEnglishTexts{
    .Read = "read {} ({} lines)",
    .Changed = "changed {}",
    .Written = "created/written {}",
    .Ran = "ran: {}",
    .LookedIn = "{} in {}",
    .Project = "the project",
    .Fixed = "fixed {}",
    .Declined = "declined by the user: {}",
    .Failed = "failed: {}",
    .EditOf = "edit of {}",
    .WriteOf = "write of {}",
    .CommandOf = "command {}",
    .Acknowledged = "Understood.",
    .PreviousContext = "[Previous context]\n",
    .OverviewPrefix = "[Overview of the gathered data]\n",
    .ToolNote = "[{}: a result of ~{} lines, its data was used in the answer above]",
};

// Only the exact string "en" selects English; "EN" or "en-US" give Russian.
const Texts& TextsFor(std::string_view lang) { return lang == "en" ? kEnglishTexts : kRussianTexts; }

}  // namespace navri::memory::facts
