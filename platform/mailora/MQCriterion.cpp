/*
 * Evaluates a tree of search conditions against one parsed mail message. A leaf looks for its text
 * in the sender or in the recipients, and a combination asks its children through the same
 * matches(), so nesting can go to any depth. Evaluation changes nothing in the criterion or the
 * message.
 */
#include "platform/mailora/MQCriterion.h"

#include <algorithm>
#include <utility>

#include "platform/mailora/MailStoreMessage.h"

MQCriterion::MQCriterion(MQCriterionType type, MQCriterionQualifier qualifier, std::string expression)
    : type_(type), qualifier_(qualifier), expression_(std::move(expression)) {}

MQCriterion::MQCriterion(std::vector<MQCriterion> criteria, bool allRequired)
    : combination_(true), criteria_(std::move(criteria)), allRequired_(allRequired) {}

bool MQCriterion::matches(const MailStoreMessage& message) const {
  if (combination_) {
    auto holds = [&message](const MQCriterion& criterion) { return criterion.matches(message); };
    // An empty combination matches nothing: a search for no condition finds no mail.
    if (criteria_.empty()) return false;
    // Both forms stop at the first child that settles the answer.
    return allRequired_ ? std::all_of(criteria_.begin(), criteria_.end(), holds)
                        : std::any_of(criteria_.begin(), criteria_.end(), holds);
  }
  auto contains = [this](const std::string& field) { return field.find(expression_) != std::string::npos; };
  (void)qualifier_;  // "contains" is the only qualifier
  switch (type_) {
    case MQCriterionType::MQCriterionTypeSender:
      return contains(message.sender);
    case MQCriterionType::MQCriterionTypeAnyRecipient:
      // One recipient containing the text is enough; a message without recipients never matches
      // here, whatever the text.
      return std::any_of(message.recipients.begin(), message.recipients.end(), contains);
  }
  // Reached only by a type value outside the enumerators.
  return false;
}
