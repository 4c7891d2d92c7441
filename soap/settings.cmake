# settings, port block, password tool
