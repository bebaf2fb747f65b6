"""The organisers' tool: tools/vexmor-event and its subcommands."""
