upper, lower = Employee.ref(), Employee.ref()
result = where(upper.is_above(lower), lower.name == "Zoe").select(upper.name).to_dict()
