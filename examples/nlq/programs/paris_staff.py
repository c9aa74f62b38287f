e, d = Employee.ref(), Department.ref()
result = where(e.department(d), d.city == "Paris").select(e.name, d.name.alias("department")).to_dict()
