// The motor coprocessor at TWI address 1. Until it has received the greeting (the firmware's
// own 47 bytes, firmware/avr_greeting.h) it acknowledges but answers status reads with a message
// whose checksum fails. Afterwards each read gets a 13-byte status message built from the
// inputs (analog values, the pressed button as a word inside its range, battery reading and
// version bits), and each valid 9-byte command sets the motor powers and brakes; a command with
// a bad checksum, an unknown power mode, the wrong length or sent before the greeting is ignored
// and counted. AVR_POWER_OFF ends the run, AVR_RESET_MODE resets the brick.
//
// Faults, each over a window of time: NACK of its address, NACK in the middle of a write (the
// fifth data byte), corrupted status messages (the first one in the window, or every one),
// corrupted command bytes (every write in the window arrives with a bit of its third byte
// flipped, so the coprocessor ignores it as bad), silence (no acknowledge at all), the data line
// held low (the bus then reads ACK and zeros; the coprocessor takes nothing in meanwhile) and
// the clock line held low (the bus stands still). An overrun is the TWI's: the brick hands it
// on (setOverrunInjector), the TWI's interrupt then comes late, so a byte of a status read is
// overwritten before the firmware has read it.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/scheduler.h"
#include "soc/twi.h"

namespace zs {

class Coprocessor : public TwiDevice {
 public:
  static constexpr uint8_t kAddress = 1;
  static constexpr unsigned kSensors = 4;
  static constexpr unsigned kMotors = 3;
  static constexpr unsigned kStatusLength = 13;
  static constexpr unsigned kCommandLength = 9;
  static constexpr uint16_t kSensorMax = 1023;
  static constexpr double kDefaultBatteryVolts = 7.8;
  // Version bits of the battery word, and the battery type flag it reports.
  static constexpr unsigned kVersionMajor = 1, kVersionMinor = 2;
  static constexpr bool kBatteryIsAa = true;
  // The data byte (0-based) that the mid-write NACK fault refuses.
  static constexpr unsigned kNackWriteByte = 4;

  enum class Button { None, Ok, Cancel, Left, Right };
  enum class Fault {
    NackAddress, NackWrite, CorruptOne, CorruptAll, Silent, SdaLow,
    CorruptCommand, SclLow, Overrun,
  };
  // Bit times an overrun delays the TWI's interrupt by: a byte and a half, so the next read
  // byte completes first.
  static constexpr unsigned kOverrunBits = 14;

  struct Counters {
    uint64_t greetings = 0;
    uint64_t statusSent = 0;     // complete 13-byte status messages read by the master
    uint64_t corrupted = 0;      // of those, corrupted by a fault
    uint64_t commandsGood = 0;
    uint64_t commandsBad = 0;    // ignored: checksum, length, power mode, not greeted yet
    uint64_t commandsCorrupted = 0;  // writes corrupted by a fault (counted bad as well)
    uint64_t nacks = 0;          // acknowledges refused (faults)
    uint64_t faultsInjected = 0; // injectFault calls
  };

  using MotorListener = std::function<void(unsigned motor, int power, bool brake)>;

  // `clock`: the machine's time, for the fault windows. `driveSda`: holds the data line low
  // (false) or lets it go (nullopt).
  // `driveScl` holds the clock line low the same way (may be empty: no clock faults).
  Coprocessor(Scheduler& clock, std::function<void(std::optional<bool>)> driveSda,
              std::function<void(std::optional<bool>)> driveScl = {});
  ~Coprocessor() override;
  Coprocessor(const Coprocessor&) = delete;
  Coprocessor& operator=(const Coprocessor&) = delete;

  // Power-on: not greeted, motors off, counters cleared. Inputs and faults stay.
  void powerOn();
  void setPowerOffHandler(std::function<void()> h) { powerOff_ = std::move(h); }
  void setResetHandler(std::function<void()> h) { reset_ = std::move(h); }
  // Where an Overrun fault goes: (start, duration) in machine cycles.
  void setOverrunInjector(std::function<void(Cycles, Cycles)> f) { overrun_ = std::move(f); }

  // ---- Inputs ----
  void setButton(Button b) { button_ = b; }
  Button button() const { return button_; }
  void setSensor(unsigned port, uint16_t raw);  // 0..1023 (larger values read as 1023)
  uint16_t sensor(unsigned port) const { return port < kSensors ? sensors_[port] : 0; }
  void setBatteryVolts(double v);
  double batteryVolts() const { return batteryVolts_; }
  // What goes on the wire for them: the button word, the 10-bit battery reading, and the
  // battery value the firmware decodes from it ((reading x 3545) >> 8).
  static uint16_t buttonWord(Button b);
  uint16_t batteryReading() const;
  uint16_t batteryCharge() const { return static_cast<uint16_t>((batteryReading() * 3545u) >> 8); }
  // The status message the next read gets (with a valid checksum; no fault applied).
  std::array<uint8_t, kStatusLength> statusMessage() const;

  // ---- Motor outputs ----
  void setMotorListener(MotorListener l) { motorListener_ = std::move(l); }
  int motorPower(unsigned motor) const { return motor < kMotors ? power_[motor] : 0; }
  bool motorBrake(unsigned motor) const { return motor < kMotors && brake_[motor]; }

  // ---- Faults and state ----
  // A fault from `start` (machine cycles) for `duration` cycles. CorruptOne corrupts the first
  // status message of the window.
  void injectFault(Fault kind, Cycles start, Cycles duration);
  bool greeted() const { return greeted_; }
  const Counters& counters() const { return counters_; }

  // TwiDevice
  bool twiAddress(uint8_t address, bool read) override;
  bool twiWrite(uint8_t byte) override;
  uint8_t twiRead() override;
  void twiStop() override;

 private:
  struct Window {
    Fault kind;
    Cycles start, end;
    bool used = false;  // CorruptOne: its message has been corrupted
  };
  bool active(Fault kind) const;
  bool nack();  // counts a refused acknowledge; returns false
  void command(const std::vector<uint8_t>& bytes);
  void holdSda(bool low);
  void holdScl(bool low);

  Scheduler& clock_;
  std::function<void(std::optional<bool>)> driveSda_, driveScl_;
  std::function<void()> powerOff_, reset_;
  std::function<void(Cycles, Cycles)> overrun_;
  MotorListener motorListener_;

  Button button_ = Button::None;
  std::array<uint16_t, kSensors> sensors_;
  double batteryVolts_ = kDefaultBatteryVolts;
  std::array<int, kMotors> power_{};
  std::array<bool, kMotors> brake_{};

  bool greeted_ = false;
  Counters counters_;
  std::vector<Window> faults_;
  std::vector<Scheduler::EventId> events_;
  unsigned sdaHolds_ = 0, sclHolds_ = 0;

  // The frame in progress.
  enum class Frame { None, Read, Write, Ignored };
  Frame frame_ = Frame::None;
  std::vector<uint8_t> rx_;
  std::array<uint8_t, kStatusLength> tx_{};
  unsigned txIndex_ = 0;
  bool txCorrupted_ = false;
};

}  // namespace zs
