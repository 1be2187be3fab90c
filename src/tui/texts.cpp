#include "tui/texts.h"

#include "locale/locale.h"

namespace navri::tui::texts {

namespace {

constexpr Texts kEnglish = {
    .Writing = "writing... lines: %d",
    .NoServer = "⚠ no model server answers at %s",
    .NoServerHow = "start one, or set --llm-base-url URL (or LLM_BASE_URL)",
    .NoServerPorts = "usual local ports: llama.cpp 8080 · Ollama 11434 · LM Studio 1234",
    .StillStopping = "the interrupted request is still stopping; try again in a moment",
    .ConfirmWhy = "asks even after \"allow all\": %s",
    .Declined = "declined",
    .Blocked = "blocked",
};

constexpr Texts kRussian = {
    .Writing = "пишу... строк: %d",
    .NoServer = "⚠ по адресу %s не отвечает сервер модели",
    .NoServerHow = "запустите его или задайте --llm-base-url URL (или LLM_BASE_URL)",
    .NoServerPorts = "обычные локальные порты: llama.cpp 8080 · Ollama 11434 · LM Studio 1234",
    .StillStopping = "прерванный запрос ещё завершается; повторите чуть позже",
    .ConfirmWhy = "спрашивает даже после «разрешить всё»: %s",
    .Declined = "отклонено",
    .Blocked = "заблокировано",
};

}  // namespace

const Texts& Current() { return &locale::Current() == &locale::English ? kEnglish : kRussian; }

}  // namespace navri::tui::texts
