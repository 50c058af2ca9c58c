"""The simulator's VANTRO_SERIAL_PORTS line, as printed before and after it
was quoted for a shell."""

import pytest

from simulator import parse_ports_line

VALUE = "/dev/pts/5|3A170C42|QX4031X Hub"


@pytest.mark.parametrize("line", [
    f"VANTRO_SERIAL_PORTS={VALUE}\n",
    f"VANTRO_SERIAL_PORTS='{VALUE}'",
    f'VANTRO_SERIAL_PORTS="{VALUE}"',
    f"export VANTRO_SERIAL_PORTS='{VALUE}'",
])
def test_ports_line_with_and_without_quotes(line):
    assert parse_ports_line(line) == VALUE


def test_quoted_value_keeps_shell_escapes():
    assert parse_ports_line("VANTRO_SERIAL_PORTS='/tmp/it'\\''s|3A170C42|QX4031X Hub'") == \
        "/tmp/it's|3A170C42|QX4031X Hub"


@pytest.mark.parametrize("line", ["", "hubsim ready", "VANTRO_SERIAL_PORTS='a' 'b'"])
def test_other_lines_are_refused(line):
    with pytest.raises(ValueError):
        parse_ports_line(line)
