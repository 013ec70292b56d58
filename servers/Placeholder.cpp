// The servers subsystem's sources are added here as they are built.
namespace torvalen::servers {}
