#pragma once

#include <string>
#include <vector>

struct MailStoreMessage;

enum class MQCriterionType { MQCriterionTypeSender, MQCriterionTypeAnyRecipient };
enum class MQCriterionQualifier { MQCriterionQualifierContains };

// A condition on a message: one field containing a text, or a combination of conditions of
// which all (or any one) must hold. Texts compare exactly. Any thread.
class MQCriterion {
 public:
  MQCriterion(MQCriterionType type, MQCriterionQualifier qualifier, std::string expression);
  MQCriterion(std::vector<MQCriterion> criteria, bool allRequired);

  bool matches(const MailStoreMessage& message) const;

  bool isCombination() const { return combination_; }
  MQCriterionType type() const { return type_; }
  const std::string& expression() const { return expression_; }
  const std::vector<MQCriterion>& criteria() const { return criteria_; }
  bool allRequired() const { return allRequired_; }

 private:
  bool combination_ = false;
  MQCriterionType type_ = MQCriterionType::MQCriterionTypeSender;
  MQCriterionQualifier qualifier_ = MQCriterionQualifier::MQCriterionQualifierContains;
  std::string expression_;
  std::vector<MQCriterion> criteria_;
  bool allRequired_ = false;
};
