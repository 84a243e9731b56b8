#include "cpu/side_effect_journal.h"

#include "psx/core/core.h"

namespace psx::cpu {

TranslatedExecutionScope::TranslatedExecutionScope(Core& core) : journal_(core.sideEffectJournal) {
    if (journal_ != nullptr) journal_->beginTranslatedExecution();
}

TranslatedExecutionScope::~TranslatedExecutionScope() {
    if (journal_ != nullptr) journal_->endTranslatedExecution();
}

} // namespace psx::cpu
