#include "IOArray.h"

// Placeholder until the array is brought up: nothing is initialised, every reader answers 0.
int IOArray::initialize(int, int, int, int, int, int, int, int) { return 1; }
void IOArray::tasks() {}
bool IOArray::task_send() { return false; }
int IOArray::has_data() { return 0; }
int IOArray::get_bit(int) { return 0; }
uint8_t IOArray::get_byte(int) { return 0; }
uint8_t IOArray::in_get(int) { return 0; }
void IOArray::set_bit(int, uint8_t) {}
void IOArray::set_byte(int, uint8_t) {}
void IOArray::set_pwm(int, int) {}
void IOArray::set_pwm_depth(int) {}
uint8_t IOArray::get_output_status(int) { return 0; }
int IOArray::get_max_io() { return 0; }
int IOArray::get_max_pwm() { return 256; }
int IOArray::ms_to_tick(int) { return 0; }
void IOArray::ioctl_tasks(void*) {}
