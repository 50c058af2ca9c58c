"""Fixtures: the library under test (VANTRO_LIBRARY), vantro-hubsim processes
(VANTRO_HUBSIM, or on PATH) and a watchdog that turns a hang into a failure."""

from __future__ import annotations

import faulthandler
import os
import shutil
from collections.abc import Callable, Iterator

import pytest

import vantro
from simulator import HubSim

# Longer than any single library wait (5 s time-outs, 10 s device-list lock).
TEST_TIMEOUT_S = 120


@pytest.fixture(autouse=True)
def _watchdog() -> Iterator[None]:
    faulthandler.dump_traceback_later(TEST_TIMEOUT_S, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="session")
def library() -> vantro.Library:
    return vantro.load_library()


@pytest.fixture(scope="session")
def hubsim_exe() -> str:
    exe = os.environ.get("VANTRO_HUBSIM") or shutil.which("vantro-hubsim")
    if not exe:
        pytest.skip("no vantro-hubsim: set VANTRO_HUBSIM to the built simulator")
    return exe


@pytest.fixture
def start_hubsim(hubsim_exe: str, monkeypatch: pytest.MonkeyPatch) -> Iterator[Callable[..., HubSim]]:
    """start_hubsim(*options): a fresh simulator that the library now points at."""
    sims: list[HubSim] = []

    def start(*options: str) -> HubSim:
        sim = HubSim(hubsim_exe, *options)
        sims.append(sim)
        for name, value in sim.environment().items():
            monkeypatch.setenv(name, value)
        return sim

    yield start
    for sim in sims:
        sim.stop()


@pytest.fixture(scope="module")
def shared_sim(hubsim_exe: str) -> Iterator[HubSim]:
    """One simulator with default options for a whole module."""
    sim = HubSim(hubsim_exe)
    with pytest.MonkeyPatch.context() as mp:
        for name, value in sim.environment().items():
            mp.setenv(name, value)
        yield sim
    sim.stop()


@pytest.fixture(scope="module")
def hub(shared_sim: HubSim, library: vantro.Library) -> Iterator[vantro.Hub]:
    with vantro.Hub(library=library) as h:
        yield h
