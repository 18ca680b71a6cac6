import _kvex_driver_py as kvex


def test_module_imports_and_names_its_version():
    assert kvex.__version__ == "0.4.0"
