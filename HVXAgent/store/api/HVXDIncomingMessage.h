/*
 * Holds one incoming message: its dictionary, sender, topic, GUID and local flag. The getters and
 * setters of the four object fields go through the private read and write templates, which share
 * one mutex. Each call locks by itself, so several getters in a row may see values from before and
 * after another thread's setter.
 */
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/value/ValueDictionary.h"

// One stored incoming message as the message store reads it back. The object fields are read
// and set under the object's lock. Built on the store's worker, used on any thread.
class HVXDIncomingMessage {
 public:
  HVXDIncomingMessage(hvx::ValueDictionary message, std::string fromID, std::string topic, std::string guid,
                      bool isLocal)
      : message_(std::move(message)), fromID_(std::move(fromID)), topic_(std::move(topic)), guid_(std::move(guid)),
        isLocal_(isLocal) {}
  static std::shared_ptr<HVXDIncomingMessage> initWithMessageFromIDTopicGuidIsLocal(hvx::ValueDictionary message,
                                                                                     std::string fromID,
                                                                                     std::string topic,
                                                                                     std::string guid, bool isLocal) {
    return std::make_shared<HVXDIncomingMessage>(std::move(message), std::move(fromID), std::move(topic),
                                                 std::move(guid), isLocal);
  }

  std::string guid() const { return read(guid_); }
  hvx::ValueDictionary message() const { return read(message_); }
  // "" for a message stored without a sender.
  std::string fromID() const { return read(fromID_); }
  std::string topic() const { return read(topic_); }
  bool isLocal() const { return isLocal_; }

  void setGuid(std::string value) { write(guid_, std::move(value)); }
  void setMessage(hvx::ValueDictionary value) { write(message_, std::move(value)); }
  void setFromID(std::string value) { write(fromID_, std::move(value)); }
  void setTopic(std::string value) { write(topic_, std::move(value)); }
  void setIsLocal(bool value) { isLocal_ = value; }

 private:
  template <typename T>
  T read(const T& field) const {
    // The result is copied before the guard is released, so the caller gets its own value and a
    // later setter cannot change it.
    std::lock_guard<std::mutex> guard(mutex_);
    return field;
  }
  // T is deduced from both arguments, so the value must have exactly the field's type.
  template <typename T>
  void write(T& field, T value) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The caller's copy was made before the lock was taken; just the move happens under it.
    field = std::move(value);
  }

  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  hvx::ValueDictionary message_;
  std::string fromID_;
  std::string topic_;
  std::string guid_;
  bool isLocal_ = false;
};
