/*
 * Builds three records whose fields are either fixed or derived from the loop index, so two
 * processes that share nothing but this code arrive at equal content and can compare it field by
 * field.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/value/Value.h"

namespace registration_test {

// The records the writer program stores and the reading test expects, built the same way in
// both processes.
inline std::vector<std::shared_ptr<HVXVexloRegistration>> crossProcessRecords() {
  std::vector<std::shared_ptr<HVXVexloRegistration>> records;
  for (int i = 0; i < 3; ++i) {
    auto record = HVXVexloRegistration::init();
    const std::string login = "writer" + std::to_string(i) + "@example.com";
    record->setRegistrationType(1);
    // Index 2 gets the other service type and identifier, so the set covers both: two "Qalmo"
    // records followed by one "Pellux" record.
    record->setServiceType(std::string(i == 2 ? "Pellux" : "Qalmo"));
    record->setServiceIdentifier(std::string(i == 2 ? "com.vexlo.qvt" : "com.vexlo.torvik"));
    record->setMainID(login);
    record->setProfileID("P:" + std::to_string(100 + i));
    record->setUris(std::vector<std::string>{"mailto:" + login});
    // The last byte is the index, which keeps the tokens and certificates of the three records
    // distinct, so a mix-up between records shows.
    record->setPushToken(hvx::Data{0x0a, 0x0b, static_cast<uint8_t>(i)});
    record->setRegistrationCert(hvx::Data{0xce, 0x47, static_cast<uint8_t>(i)});
    record->setRegistrationDate(hvx::Date{725000000.0 + i});
    // A fraction of .75 has an exact binary form, so the date can be compared for equality after
    // storage.
    record->setNextRegistrationDate(hvx::Date{726000000.75});
    record->setApplicationVersion(hvx::Value(int64_t{4}));
    record->setHVXVersion(hvx::Value(int64_t{1}));
    record->setIdentityVersion(hvx::Value(int64_t{2}));
    record->setEnvironment(std::string("production"));
    record->setDeviceName(std::string("writer device"));
    record->setHvxUserID("D:" + std::to_string(i));
    record->setDependantRegistrations(hvx::Value::Array{hvx::ValueDictionary{{"device-name", "other"}}});
    records.push_back(record);
  }
  return records;
}

}  // namespace registration_test
