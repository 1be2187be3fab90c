#include "tui/texts.h"

#include "locale/locale.h"

namespace navri::tui::texts {

namespace {

constexpr Texts kEnglish = {
    .Writing = "writing... lines: %d",
    .StillStopping = "the interrupted request is still stopping; try again in a moment",
    .ConfirmWhy = "asks even after \"allow all\": %s",
    .Declined = "declined",
    .Blocked = "blocked",
};

constexpr Texts kRussian = {
    .Writing = "пишу... строк: %d",
    .StillStopping = "прерванный запрос ещё завершается; повторите чуть позже",
    .ConfirmWhy = "спрашивает даже после «разрешить всё»: %s",
    .Declined = "отклонено",
    .Blocked = "заблокировано",
};

}  // namespace

const Texts& Current() { return &locale::Current() == &locale::English ? kEnglish : kRussian; }

}  // namespace navri::tui::texts

