"""The thin layer: declarations against the header, and raw calls."""

from __future__ import annotations

import ctypes
import pathlib
import re

import pytest

from vantro import capi

HEADER = pathlib.Path(__file__).resolve().parents[2] / "include" / "VantroDll.h"

C_TYPES = {
    "void": None,
    "int32_t": ctypes.c_int32,
    "uint32_t": ctypes.c_uint32,
    "uint16_t": ctypes.c_uint16,
    "uint8_t": ctypes.c_uint8,
    "const char *": ctypes.c_char_p,
    "char *": ctypes.POINTER(ctypes.c_char),
    "void *": ctypes.c_void_p,
    "const void *": ctypes.c_void_p,
    "uint32_t *": ctypes.POINTER(ctypes.c_uint32),
    "const char * *": ctypes.POINTER(ctypes.POINTER(ctypes.c_char)),
    "va_list": capi.va_list,
    "EI_ID": capi.EI_ID,
    "PCOM_ID": capi.PCOM_ID,
    "HUB_ID": capi.HUB_ID,
    "EI_SPECS *": ctypes.POINTER(capi.EI_SPECS),
    "const EI_SPECS *": ctypes.POINTER(capi.EI_SPECS),
    "PCOM_SPECS *": ctypes.POINTER(capi.PCOM_SPECS),
    "const PCOM_SPECS *": ctypes.POINTER(capi.PCOM_SPECS),
    "HUB_SPECS *": ctypes.POINTER(capi.HUB_SPECS),
    "const HUB_SPECS *": ctypes.POINTER(capi.HUB_SPECS),
}


def _norm(c_type: str) -> str:
    return re.sub(r"\s+", " ", c_type.replace("*", " * ")).strip()


def header_prototypes() -> dict[str, tuple[str, list[str]]]:
    text = re.sub(r"/\*.*?\*/", "", HEADER.read_text(), flags=re.S)
    protos = {}
    for ret, name, params in re.findall(r"VANTRO_API\s+([^;(]*?)\s*\b(\w+)\s*\(([^)]*)\)\s*;", text):
        types = []
        for p in (x.strip() for x in params.split(",")):
            if p in ("void", ""):
                continue
            types.append(p if p == "..." else _norm(re.sub(r"\w+$", "", p)))
        protos[name] = (_norm(ret), types)
    return protos


@pytest.mark.skipif(not HEADER.exists(), reason="no VantroDll.h beside the tests")
def test_every_header_function_declared_with_its_exact_types():
    protos = header_prototypes()
    assert len(protos) == 35
    assert sorted(protos) == sorted(capi.SIGNATURES)
    for name, (ret, params) in protos.items():
        restype, argtypes = capi.SIGNATURES[name]
        # VerParse's result points into the caller's string: a char pointer.
        want_ret = C_TYPES["char *"] if name == "VerParse" else C_TYPES[ret]
        assert restype is want_ret, name
        fixed = [p for p in params if p != "..."]
        assert argtypes == [C_TYPES[p] for p in fixed], name
        assert ("..." in params) == (name == "EiSet"), name


def test_raw_error_record_session(library):
    lib = library
    specs = capi.EI_SPECS()
    lib.EiInitSpecs(ctypes.byref(specs), 4)
    assert specs.magic == capi.EI_SPECS_MAGIC
    ei = lib.EiOpen(ctypes.byref(specs), 4)
    assert isinstance(ei, capi.EI_ID) and ei
    assert lib.EiGetId(ei) == b"[No error information is available (not set).]"
    lib.EiSet(ei, b"PComLibErr.ReplyTooShort: The reply from the device at address {0} for command {1} "
                  b"was too short.", b"%d\f%s", ctypes.c_int(2), ctypes.c_char_p(b"123"))
    assert lib.EiGetArgs(ei) == b"2\f123"
    assert lib.EiGetMsg(ei) == b"The reply from the device at address 2 for command 123 was too short."
    assert lib.EiErrIs(ei, b"PComLibErr.ReplyTooShort") == 1
    assert lib.EiGroupIs(ei, b"PComLibErr") == 1 and lib.EiGroupIs(ei, b"PCom") == 0
    # A null format leaves the va_list unread.
    lib.EiSetVa(ei, b"HubLibErr.InvalidStructSize: Specified structure was the wrong size.", None,
                capi.va_list())
    assert lib.EiErrIs(ei, b"HubLibErr.InvalidStructSize") == 1 and lib.EiGetArgs(ei) == b""
    assert lib.EiClose(ei) == 0
    assert lib.EiClose(ei) == -1
    assert lib.EiGetId(ei) == b"[No error information is available (not initialized).]"


def test_raw_open_calls_refuse_defaults_and_bad_handles(library):
    lib = library
    ei = lib.EiOpen(None, 0)
    try:
        specs = capi.PCOM_SPECS()
        lib.PComInitSpecs(ctypes.byref(specs), ctypes.sizeof(specs))
        assert (specs.magic, specs.usbId, specs.devType, specs.devNum, specs.defTimeout) == \
            (capi.PCOM_SPECS_MAGIC, 0, None, 1, 5000)
        assert not lib.PComOpen(ctypes.byref(specs), ctypes.sizeof(specs), ei)
        assert lib.EiGetId(ei).startswith(b"PComLibErr.NoDevTypeSpecified: No device USB ID")
        assert lib.HubReadReg(None, 0x10, ei) == -1
        assert lib.EiErrIs(ei, b"HubLibErr.InvalidHubId") == 1
        assert lib.PComGetDevErr(None, 2, None) == -1  # a NULL record is allowed
    finally:
        lib.EiClose(ei)


def test_handles_of_one_family_are_refused_by_another(library):
    ei = library.EiOpen(None, 0)
    try:
        with pytest.raises(ctypes.ArgumentError):
            library.HubClose(ei, None)
        with pytest.raises(ctypes.ArgumentError):
            library.HubReadReg(0x1234, 0, ei)  # a bare address is not a handle
    finally:
        library.EiClose(ei)


def test_load_library_by_argument_and_failure(library):
    assert capi.load_library(library.path) is library
    with pytest.raises(OSError, match="cannot load the VantroDll_1_X_X library"):
        capi.load_library("/nonexistent/libVantroDll_1_X_X.so.1")
