# The MCU's parameter query is answered from mcuparams.ini, read again on every query.
world_up
station_start
wait_for "$LOG" "[MCUCtrlBoard]" 60
"$SIB" mcu "$D" params
wait_for "$D/mcu_sim.log" "params answered version 1.0.0.3 mode 1 light 10 hours 6-20 photo 60 min" 15
cat >"$D/station/config/mcuparams.ini" <<INI
[MCUSchedule]
Version = 2.1.0.9
CtrlMode = 2
LightDuration = 15
StartHour = 5
EndHour = 22
TakePhotoIntervalMinutes = 30
INI
"$SIB" mcu "$D" params
wait_for "$D/mcu_sim.log" "params answered version 2.1.0.9 mode 2 light 15 hours 5-22 photo 30 min" 15
